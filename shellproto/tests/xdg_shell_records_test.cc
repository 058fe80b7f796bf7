// Reads the five records the way libwayland does when it marshals and
// dispatches, and compares them with the published version-1 protocol.
#include "xdg-shell-server-protocol.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <string>
#include <vector>
#include <wayland-server.h>

namespace
{

struct Message {
    const char *name;
    const char *signature;
    // One entry per argument: the referenced interface's name, or null.
    std::vector<const char *> types;
};

// Pairs a record with what it should contain. The position in requests or events is the opcode, so
// the order of the entries is part of the expectation.
struct Interface {
    const wl_interface *record;
    const char *name;
    std::vector<Message> requests;
    std::vector<Message> events;
};

// Stands for an argument that refers to no interface: {none} is one such argument, while {} is a
// message without arguments.
constexpr const char *none = nullptr;

// Version 1 of the stable xdg-shell protocol, in protocol and opcode order.
const std::vector<Interface> &version1()
{
    // Built on the first call and shared by the tests. Each types list needs as many entries as
    // its signature has arguments: "n?oo" has three, the new xdg_popup, the nullable xdg_surface
    // and the xdg_positioner.
    static const std::vector<Interface> table = {
        {&xdg_wm_base_interface,
         "xdg_wm_base",
         {
             {"destroy", "", {}},
             {"create_positioner", "n", {"xdg_positioner"}},
             {"get_xdg_surface", "no", {"xdg_surface", "wl_surface"}},
             {"pong", "u", {none}},
         },
         {
             {"ping", "u", {none}},
         }},
        {&xdg_positioner_interface,
         "xdg_positioner",
         {
             {"destroy", "", {}},
             {"set_size", "ii", {none, none}},
             {"set_anchor_rect", "iiii", {none, none, none, none}},
             {"set_anchor", "u", {none}},
             {"set_gravity", "u", {none}},
             {"set_constraint_adjustment", "u", {none}},
             {"set_offset", "ii", {none, none}},
         },
         {}},
        {&xdg_surface_interface,
         "xdg_surface",
         {
             {"destroy", "", {}},
             {"get_toplevel", "n", {"xdg_toplevel"}},
             {"get_popup", "n?oo", {"xdg_popup", "xdg_surface", "xdg_positioner"}},
             {"set_window_geometry", "iiii", {none, none, none, none}},
             {"ack_configure", "u", {none}},
         },
         {
             {"configure", "u", {none}},
         }},
        {&xdg_toplevel_interface,
         "xdg_toplevel",
         {
             {"destroy", "", {}},
             {"set_parent", "?o", {"xdg_toplevel"}},
             {"set_title", "s", {none}},
             {"set_app_id", "s", {none}},
             {"show_window_menu", "ouii", {"wl_seat", none, none, none}},
             {"move", "ou", {"wl_seat", none}},
             {"resize", "ouu", {"wl_seat", none, none}},
             {"set_max_size", "ii", {none, none}},
             {"set_min_size", "ii", {none, none}},
             {"set_maximized", "", {}},
             {"unset_maximized", "", {}},
             {"set_fullscreen", "?o", {"wl_output"}},
             {"unset_fullscreen", "", {}},
             {"set_minimized", "", {}},
         },
         {
             {"configure", "iia", {none, none, none}},
             {"close", "", {}},
         }},
        {&xdg_popup_interface,
         "xdg_popup",
         {
             {"destroy", "", {}},
             {"grab", "ou", {"wl_seat", none}},
         },
         {
             {"configure", "iiii", {none, none, none, none}},
             {"popup_done", "", {}},
         }},
    };
    return table;
}

// The argument count as libwayland derives it from a signature: a version
// prefix and '?' markers are not arguments.
std::size_t argument_count(const char *signature)
{
    // Counts only type letters, so "n?oo" gives 3 and "2u" gives 1. The loop ends before the
    // terminator, which strchr would otherwise match as well.
    std::size_t n = 0;
    for (const char *p = signature; *p; ++p) {
        if (std::strchr("iufsonah", *p))
            ++n;
    }
    return n;
}

// Tells the two layouts apart for the types table test. A message without arguments has an empty
// list and so counts as referencing nothing.
bool references_interface(const Message &m)
{
    for (const char *t : m.types) {
        if (t)
            return true;
    }
    return false;
}

// Calls fn(interface, expected message, record's message) for every message
// in protocol order: interfaces in order, each one's requests, then events.
template <typename Fn> void for_each_message(Fn fn)
{
    for (const Interface &want : version1()) {
        // The counts are compared before any indexing, since fn receives a reference into the
        // record's tables. A skipped interface does not stop the walk, but it adds nothing to the
        // running offset of the layout test, so later offsets there may fail too.
        if (want.record->method_count != static_cast<int>(want.requests.size()) ||
            want.record->event_count != static_cast<int>(want.events.size())) {
            ADD_FAILURE() << want.name << ": message counts differ, not walking its tables";
            continue;
        }
        for (std::size_t op = 0; op < want.requests.size(); ++op)
            fn(want, want.requests[op], want.record->methods[op]);
        for (std::size_t op = 0; op < want.events.size(); ++op)
            fn(want, want.events[op], want.record->events[op]);
    }
}

// Compares one table, requests or events, of one interface. The ASSERT macros return from this
// function only, so the caller still goes on to the next table. Each of them guards an access
// further down: the count guards got[op], and the null checks guard the strings and arrays.
void expect_messages(const char *iface, const char *kind, int count, const wl_message *got,
                     const std::vector<Message> &want)
{
    ASSERT_EQ(count, static_cast<int>(want.size())) << iface << " " << kind;
    if (want.empty()) {
        EXPECT_EQ(got, nullptr) << iface << " " << kind << " table must be null when empty";
        return;
    }
    ASSERT_NE(got, nullptr) << iface << " " << kind;
    for (std::size_t op = 0; op < want.size(); ++op) {
        SCOPED_TRACE(std::string(iface) + " " + kind + " " + std::to_string(op));
        const wl_message &m = got[op];
        ASSERT_NE(m.name, nullptr);
        EXPECT_STREQ(m.name, want[op].name);
        ASSERT_NE(m.signature, nullptr);
        EXPECT_STREQ(m.signature, want[op].signature);
        // A wrong signature is only an EXPECT failure above, so the argument count is checked
        // again before the types array is indexed by the expected length.
        ASSERT_EQ(argument_count(m.signature), want[op].types.size());
        // Required even for a message without arguments, such as destroy, whose types must still
        // point at a table.
        ASSERT_NE(m.types, nullptr);
        for (std::size_t i = 0; i < want[op].types.size(); ++i) {
            if (want[op].types[i] == nullptr) {
                EXPECT_EQ(m.types[i], nullptr) << "argument " << i;
            } else {
                ASSERT_NE(m.types[i], nullptr) << "argument " << i;
                // Compares names only. Whether the pointer leads to the very record that is
                // exported is left to the test of references below.
                EXPECT_STREQ(m.types[i]->name, want[op].types[i]) << "argument " << i;
            }
        }
    }
}

// Both tables of an interface are checked even when the first one fails, and the trace names the
// interface in each failure.
TEST(XdgShellRecords, MatchVersionOneMessageByMessage)
{
    for (const Interface &want : version1()) {
        SCOPED_TRACE(want.name);
        const wl_interface *r = want.record;
        EXPECT_STREQ(r->name, want.name);
        EXPECT_EQ(r->version, 1);
        expect_messages(want.name, "request", r->method_count, r->methods, want.requests);
        expect_messages(want.name, "event", r->event_count, r->events, want.events);
    }
}

TEST(XdgShellRecords, PositionerHasNoEvents)
{
    EXPECT_EQ(xdg_positioner_interface.event_count, 0);
    EXPECT_EQ(xdg_positioner_interface.events, nullptr);
}

TEST(XdgShellRecords, ReferencesBindToTheRecordsACompositorSees)
{
    // Holds addresses, not copies, because the test is about identity: the core records and the
    // xdg records as this program links them.
    const wl_interface *const known[] = {
        &wl_surface_interface,   &wl_seat_interface,        &wl_output_interface,
        &xdg_wm_base_interface,  &xdg_positioner_interface, &xdg_surface_interface,
        &xdg_toplevel_interface, &xdg_popup_interface,
    };
    auto lookup = [&](const char *name) -> const wl_interface * {
        for (const wl_interface *k : known) {
            if (std::strcmp(k->name, name) == 0)
                return k;
        }
        return nullptr;
    };
    for_each_message([&](const Interface &iface, const Message &want, const wl_message &got) {
        for (std::size_t i = 0; i < want.types.size(); ++i) {
            if (!want.types[i])
                continue;
            // Pointer equality is stricter than the name check: a second record that is also
            // called "wl_seat" would pass there and fail here.
            EXPECT_EQ(got.types[i], lookup(want.types[i]))
                << iface.name << "." << want.name << " argument " << i
                << " is not bound to the exported or libwayland-server record";
        }
    });
}

// All messages share one types table: a run of four nulls, then the
// argument lists of the messages that reference interfaces, in protocol
// order; a message that references none points at the run of nulls.
TEST(XdgShellRecords, ShareOneTypesTableLaidOutInProtocolOrder)
{
    // The first request, destroy, references no interface, so its types pointer is expected to be
    // the start of the shared table. Every offset below is measured from it.
    const wl_interface *const *base = xdg_wm_base_interface.methods[0].types;
    ASSERT_NE(base, nullptr);
    // Four is enough for the longest messages without references, such as set_anchor_rect with
    // "iiii"; shorter ones use the front of the same run.
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(base[i], nullptr) << "entry " << i;

    // Offset where the next referencing message should start. create_positioner sits at 4 and
    // takes one entry, get_xdg_surface at 5 takes two, get_toplevel is at 7 and get_popup at 8.
    // The last one, grab, starts at 22 and leaves the offset at 24.
    std::ptrdiff_t next = 4;
    for_each_message([&](const Interface &iface, const Message &want, const wl_message &got) {
        SCOPED_TRACE(std::string(iface.name) + "." + want.name);
        if (references_interface(want)) {
            EXPECT_EQ(got.types - base, next);
            // The whole argument list takes up space, nulls included: show_window_menu references
            // only wl_seat but advances the offset by 4.
            next += static_cast<std::ptrdiff_t>(want.types.size());
        } else {
            EXPECT_EQ(got.types, base);
        }
    });
}

// Read from the records themselves, as libwayland's null checks do.
TEST(XdgShellRecords, ExactlyThreeNullableArguments)
{
    std::vector<std::string> nullable;
    for (const Interface &want : version1()) {
        const wl_interface *r = want.record;
        // With a count of 0 the loop never touches msgs, so the null event table of xdg_positioner
        // can be passed in.
        auto scan = [&](int count, const wl_message *msgs) {
            for (int op = 0; op < count; ++op) {
                std::size_t arg = 0;
                for (const char *p = msgs[op].signature; *p; ++p) {
                    // The marker precedes its argument's letter, so arg is already the index of
                    // the argument it applies to. In "n?oo" the n raises arg to 1, the marker
                    // records "#1", and the two o letters follow.
                    if (*p == '?')
                        nullable.push_back(std::string(r->name) + "." + msgs[op].name + "#" +
                                           std::to_string(arg));
                    else if (std::strchr("iufsonah", *p))
                        ++arg;
                }
            }
        };
        scan(r->method_count, r->methods);
        scan(r->event_count, r->events);
    }
    // The vectors are compared in order, so the entries must stay in protocol order, requests
    // before events within an interface.
    const std::vector<std::string> want = {
        "xdg_surface.get_popup#1",
        "xdg_toplevel.set_parent#0",
        "xdg_toplevel.set_fullscreen#0",
    };
    EXPECT_EQ(nullable, want);
}

} // namespace
