/* Objects carrying event listeners. */
#include "internal.h"

#include <new>

// Keeps an object's listeners in a linked list and calls those whose id matches an emitted event.
// The emitting counter joins emit and remove: while it is above zero a removal only marks the
// listener, and the sweep after the outermost emit frees it. The destructor frees whatever is
// still linked.
cressa_object::cressa_object() : emitting(0)
{
    wl_list_init(&listeners);
}

cressa_object::~cressa_object()
{
    cressa_event_listener *l, *tmp;
    wl_list_for_each_safe(l, tmp, &listeners, link)
    {
        wl_list_remove(&l->link);
        delete l;
    }
}

extern "C" {

CRESSA_EXPORT cressa_event_listener *
cressa_object_add_event_listener(cressa_object *object, uint32_t id,
                                 cressa_event_callback_t callback, void *data)
{
    if (!object || !callback)
        return nullptr;
    auto *l = new (std::nothrow) cressa_event_listener{object, id, callback, data, {}, false};
    if (!l)
        return nullptr;
    // Appending at the tail gives call order, and means a listener added from a callback is still
    // reached by the walk in progress.
    wl_list_insert(object->listeners.prev, &l->link);
    return l;
}

CRESSA_EXPORT void cressa_event_listener_remove(cressa_event_listener *listener)
{
    if (!listener || listener->removed)
        return;
    if (listener->object->emitting > 0) {
        listener->removed = true;
        return;
    }
    wl_list_remove(&listener->link);
    delete listener;
}

CRESSA_EXPORT void cressa_object_emit_event(cressa_object *object, uint32_t id, void *event)
{
    if (!object)
        return;
    object->emitting++;
    /* Removed listeners stay linked until the outermost emit ends, so the
     * walk never steps onto freed memory. */
    for (wl_list *pos = object->listeners.next; pos != &object->listeners; pos = pos->next) {
        cressa_event_listener *l = wl_container_of(pos, l, link);
        if (!l->removed && l->id == id)
            l->callback(l, object, id, event, l->data);
    }
    // After a nested emit the count drops from 2 to 1 and the outer walk may still stand on a
    // marked listener, so only the drop to 0 goes on to the sweep.
    if (--object->emitting > 0)
        return;
    cressa_event_listener *l, *tmp;
    wl_list_for_each_safe(l, tmp, &object->listeners, link)
    {
        if (l->removed) {
            wl_list_remove(&l->link);
            delete l;
        }
    }
}
}
