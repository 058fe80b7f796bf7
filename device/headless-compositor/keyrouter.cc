/*
 * Keeps the table of key grabs behind the quarn_keyrouter global and tells the seat which client a
 * key belongs to. Grab requests arrive through keyrouter_impl, read or change the grabs held under
 * the calling resource, and are answered with notify events on that resource. When the seat has a
 * key to deliver it calls route_key, which searches the same table for an exclusive grab.
 * keyrouter_create hands one router to both the global and the seat's route, so keyrouter_destroy
 * has to detach it from both before freeing it.
 */
#include "keyrouter.h"

#include "quarn-keyrouter-server-protocol.h"

#include <cressa/cressa.h>
#include <linux/input-event-codes.h>
#include <wayland-server.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <new>
#include <vector>

namespace
{

// Ownership is per bound object, not per client: a client that binds the global twice counts as
// two owners, and neither can release or replace the other's grab.
struct grab {
    wl_resource *owner; // the quarn_keyrouter resource that made it
    uint32_t mode;
};

} // namespace

struct keyrouter {
    wl_global *global = nullptr;
    cressa_seat *seat = nullptr;
    // Holds no empty vectors: unset_grab and drop_owner erase a key together with its last grab,
    // and handle_get_keyregister_status relies on that. set_grab keeps each vector to one entry
    // per owner and at most one exclusive entry.
    std::map<uint32_t, std::vector<grab>> grabs; // by key code
    std::vector<wl_resource *> resources;
};

namespace
{

// Null once keyrouter_destroy has cleared the user data, which is why resource_gone tests the
// result.
keyrouter *router_of(wl_resource *resource)
{
    return static_cast<keyrouter *>(wl_resource_get_user_data(resource));
}

// The result points into the key's vector, so it holds only until a grab on that key is added or
// removed.
grab *find_grab(keyrouter *router, uint32_t key, wl_resource *owner)
{
    auto it = router->grabs.find(key);
    if (it == router->grabs.end())
        return nullptr;
    for (grab &g : it->second)
        if (g.owner == owner)
            return &g;
    return nullptr;
}

const grab *exclusive_grab(const keyrouter *router, uint32_t key)
{
    auto it = router->grabs.find(key);
    if (it == router->grabs.end())
        return nullptr;
    for (const grab &g : it->second)
        if (g.mode == QUARN_KEYROUTER_MODE_EXCLUSIVE)
            return &g;
    return nullptr;
}

// All checks come before any change, so a refused request leaves an earlier grab as it was. Only
// exclusive against exclusive conflicts: if A holds KEY_A exclusively, B gets GRABBED_ALREADY for
// an exclusive grab but NONE for a shared one, which is recorded while the key still goes to A.
uint32_t set_grab(keyrouter *router, wl_resource *owner, uint32_t key, uint32_t mode)
{
    if (key > KEY_MAX)
        return QUARN_KEYROUTER_ERROR_INVALID_KEY;
    if (mode < QUARN_KEYROUTER_MODE_SHARED || mode > QUARN_KEYROUTER_MODE_EXCLUSIVE)
        return QUARN_KEYROUTER_ERROR_INVALID_MODE;
    const grab *held = exclusive_grab(router, key);
    if (mode == QUARN_KEYROUTER_MODE_EXCLUSIVE && held && held->owner != owner)
        return QUARN_KEYROUTER_ERROR_GRABBED_ALREADY;
    // A repeated grab by the same owner changes the mode in place, so going from exclusive to
    // shared gives up the exclusivity and lets another owner take it.
    if (grab *mine = find_grab(router, key, owner))
        mine->mode = mode;
    else
        router->grabs[key].push_back({owner, mode});
    return QUARN_KEYROUTER_ERROR_NONE;
}

void unset_grab(keyrouter *router, wl_resource *owner, uint32_t key)
{
    auto it = router->grabs.find(key);
    if (it == router->grabs.end())
        return;
    std::erase_if(it->second, [owner](const grab &g) { return g.owner == owner; });
    if (it->second.empty())
        router->grabs.erase(it);
}

void drop_owner(keyrouter *router, wl_resource *owner)
{
    for (auto it = router->grabs.begin(); it != router->grabs.end();) {
        std::erase_if(it->second, [owner](const grab &g) { return g.owner == owner; });
        // Stepping on from an erased entry would use an invalid iterator, so the loop continues
        // from the one erase returns.
        it = it->second.empty() ? router->grabs.erase(it) : std::next(it);
    }
}

uint32_t mode_of(keyrouter *router, wl_resource *owner, uint32_t key)
{
    const grab *g = find_grab(router, key, owner);
    return g ? g->mode : static_cast<uint32_t>(QUARN_KEYROUTER_MODE_NONE);
}

// A list is three integers per key: key code, mode, error.
bool read_list(wl_resource *resource, const wl_array *list, std::vector<uint32_t> &values)
{
    // Entries are 12 bytes: a list of 24 gives six values, two entries, while 20 leaves a
    // remainder of 8 and is refused. The protocol error is fatal to the client's connection, so
    // callers just return without an answer.
    if (list->size % (3 * sizeof(uint32_t)) != 0) {
        wl_resource_post_error(resource, QUARN_KEYROUTER_ERROR_INVALID_ARRAY,
                               "grab list of %zu bytes is not made of whole entries", list->size);
        return false;
    }
    values.resize(list->size / sizeof(uint32_t));
    // An empty list is valid, but its data pointer may be null, which memcpy must not be given.
    if (list->size)
        std::memcpy(values.data(), list->data, list->size);
    return true;
}

void send_list(wl_resource *resource, const std::vector<uint32_t> &values, bool grab_answer)
{
    wl_array array;
    wl_array_init(&array);
    size_t bytes = values.size() * sizeof(uint32_t);
    void *data = bytes ? wl_array_add(&array, bytes) : nullptr;
    if (bytes && !data) {
        wl_resource_post_no_memory(resource);
        return;
    }
    if (bytes)
        std::memcpy(data, values.data(), bytes);
    if (grab_answer)
        quarn_keyrouter_send_keygrab_notify_list(resource, nullptr, &array);
    else
        quarn_keyrouter_send_getgrab_notify_list(resource, nullptr, &array);
    // Sending has already marshalled the contents, so the array can be released here.
    wl_array_release(&array);
}

void handle_set_keygrab(wl_client *, wl_resource *resource, wl_resource *surface, uint32_t key,
                        uint32_t mode)
{
    uint32_t error = set_grab(router_of(resource), resource, key, mode);
    quarn_keyrouter_send_keygrab_notify(resource, surface, key, mode, error);
}

void handle_unset_keygrab(wl_client *, wl_resource *resource, wl_resource *surface, uint32_t key)
{
    unset_grab(router_of(resource), resource, key);
    quarn_keyrouter_send_keygrab_notify(resource, surface, key, QUARN_KEYROUTER_MODE_NONE,
                                        QUARN_KEYROUTER_ERROR_NONE);
}

// Looks at this object's own grab only: a key that another object holds is reported as NONE.
void handle_get_keygrab_status(wl_client *, wl_resource *resource, wl_resource *surface,
                               uint32_t key)
{
    quarn_keyrouter_send_keygrab_notify(resource, surface, key,
                                        mode_of(router_of(resource), resource, key),
                                        QUARN_KEYROUTER_ERROR_NONE);
}

void handle_set_keygrab_list(wl_client *client, wl_resource *resource, wl_resource *,
                             wl_array *list)
{
    std::vector<uint32_t> values;
    if (!read_list(resource, list, values))
        return;
    // Entries are applied in order and independently: a refused one gets its error in the third
    // value and does not undo those before it. If a key appears twice with valid modes, the later
    // mode stays.
    for (size_t i = 0; i < values.size(); i += 3) {
        values[i + 2] = set_grab(router_of(resource), resource, values[i], values[i + 1]);
        cressa_log("headless", 2, "key router: client %p grabs key %u, mode %u: error %u",
                   static_cast<void *>(client), values[i], values[i + 1], values[i + 2]);
    }
    send_list(resource, values, true);
}

void handle_unset_keygrab_list(wl_client *, wl_resource *resource, wl_resource *, wl_array *list)
{
    std::vector<uint32_t> values;
    if (!read_list(resource, list, values))
        return;
    // The mode and error sent by the client are ignored and overwritten for the answer. A key that
    // was not held is reported as released too.
    for (size_t i = 0; i < values.size(); i += 3) {
        unset_grab(router_of(resource), resource, values[i]);
        values[i + 1] = QUARN_KEYROUTER_MODE_NONE;
        values[i + 2] = QUARN_KEYROUTER_ERROR_NONE;
    }
    send_list(resource, values, true);
}

void handle_get_keygrab_list(wl_client *, wl_resource *resource, wl_resource *)
{
    std::vector<uint32_t> values;
    for (const auto &[key, list] : router_of(resource)->grabs)
        for (const grab &g : list)
            if (g.owner == resource)
                values.insert(values.end(), {key, g.mode, QUARN_KEYROUTER_ERROR_NONE});
    send_list(resource, values, false);
}

void handle_set_register_none_key(wl_client *, wl_resource *resource, wl_resource *surface,
                                  uint32_t enable)
{
    // Without surfaces there is no top surface to withhold keys from.
    quarn_keyrouter_send_register_none_key_notify(resource, surface, enable);
}

void handle_get_keyregister_status(wl_client *, wl_resource *resource, uint32_t key)
{
    // Counts keys in the map, not grabs, so the answer is 0 or 1, and a grab by any object, shared
    // or exclusive, makes it 1.
    quarn_keyrouter_send_keyregister_notify(resource, router_of(resource)->grabs.count(key));
}

void handle_set_input_config(wl_client *, wl_resource *resource, wl_resource *, uint32_t, uint32_t)
{
    quarn_keyrouter_send_input_config_notify(resource, QUARN_KEYROUTER_ERROR_NONE);
}

void handle_destroy(wl_client *, wl_resource *resource)
{
    wl_resource_destroy(resource);
}

// Filled by position, so the order must be that of the requests in the protocol. Handlers with the
// same signature, such as those setting and unsetting a list, could be swapped without a compile
// error.
const struct quarn_keyrouter_interface keyrouter_impl = {
    handle_set_keygrab,           handle_unset_keygrab,
    handle_get_keygrab_status,    handle_set_keygrab_list,
    handle_unset_keygrab_list,    handle_get_keygrab_list,
    handle_set_register_none_key, handle_get_keyregister_status,
    handle_set_input_config,      handle_destroy,
};

void resource_gone(wl_resource *resource)
{
    // Grabs end with the object that made them, and so with its client.
    if (keyrouter *router = router_of(resource)) {
        drop_owner(router, resource);
        std::erase(router->resources, resource);
    }
}

void bind_keyrouter(wl_client *client, void *data, uint32_t version, uint32_t id)
{
    wl_resource *resource =
        wl_resource_create(client, &quarn_keyrouter_interface, static_cast<int>(version), id);
    if (!resource) {
        wl_client_post_no_memory(client);
        return;
    }
    wl_resource_set_implementation(resource, &keyrouter_impl, data, resource_gone);
    static_cast<keyrouter *>(data)->resources.push_back(resource);
}

wl_client *route_key(cressa_seat *, cressa_input_device *, const cressa_input_event *event,
                     void *data)
{
    // Shared grabs play no part here; without an exclusive grab the null result names no single
    // client.
    const grab *g = exclusive_grab(static_cast<keyrouter *>(data), event->key);
    return g ? wl_resource_get_client(g->owner) : nullptr;
}

} // namespace

keyrouter *keyrouter_create(wl_display *display, cressa_seat *seat)
{
    auto *router = new (std::nothrow) keyrouter;
    if (!router)
        return nullptr;
    router->global =
        wl_global_create(display, &quarn_keyrouter_interface, 1, router, bind_keyrouter);
    if (!router->global) {
        delete router;
        return nullptr;
    }
    router->seat = seat;
    cressa_seat_set_key_route(seat, route_key, router);
    return router;
}

void keyrouter_destroy(keyrouter *router)
{
    if (!router)
        return;
    // The route goes first, so that the seat cannot call route_key with a freed router.
    cressa_seat_set_key_route(router->seat, nullptr, nullptr);
    wl_global_destroy(router->global);
    // Resources still bound are destroyed later, with their clients, and
    // must not reach the freed router then.
    for (wl_resource *resource : router->resources)
        wl_resource_set_user_data(resource, nullptr);
    delete router;
}
