#pragma once

#include <wayland-util.h>

#include <gtest/gtest.h>

#include <string>

// What applications and our compositor both rely on: the global's name,
// its version, and the opcode, order and argument signature of every
// message. The client and server records must both match it.
namespace quarn_test
{

struct Message {
    const char *name;
    const char *signature;
};

inline constexpr Message requests[] = {
    {"set_keygrab", "?ouu"},          {"unset_keygrab", "?ou"},
    {"get_keygrab_status", "?ou"},    {"set_keygrab_list", "?oa"},
    {"unset_keygrab_list", "?oa"},    {"get_keygrab_list", "?o"},
    {"set_register_none_key", "?ou"}, {"get_keyregister_status", "u"},
    {"set_input_config", "?ouu"},     {"destroy", ""},
};

inline constexpr Message events[] = {
    {"keygrab_notify", "?ouuu"},
    {"keygrab_notify_list", "?oa"},
    {"getgrab_notify_list", "?oa"},
    {"register_none_key_notify", "?ou"},
    {"keyregister_notify", "u"},
    {"input_config_notify", "u"},
    {"key_cancel", "u"},
};

template <size_t N>
inline void expect_messages(const wl_message *got, int count, const Message (&want)[N])
{
    ASSERT_EQ(count, static_cast<int>(N));
    for (size_t i = 0; i < N; i++) {
        EXPECT_STREQ(got[i].name, want[i].name) << "opcode " << i;
        EXPECT_STREQ(got[i].signature, want[i].signature) << want[i].name;
        // types[] has one slot per argument; '?' only marks the next one.
        size_t arg = 0;
        for (const char *c = want[i].signature; *c; c++) {
            if (*c == '?')
                continue;
            if (*c == 'o') {
                ASSERT_NE(got[i].types[arg], nullptr) << want[i].name;
            }
            arg++;
        }
    }
}

inline void expect_shape(const wl_interface &iface)
{
    EXPECT_STREQ(iface.name, "quarn_keyrouter");
    EXPECT_EQ(iface.version, 1);
    expect_messages(iface.methods, iface.method_count, requests);
    expect_messages(iface.events, iface.event_count, events);
    // Object arguments are surfaces.
    ASSERT_EQ(iface.method_count, 10);
    ASSERT_EQ(iface.event_count, 7);
    EXPECT_STREQ(iface.methods[3].types[0]->name, "wl_surface");
    EXPECT_STREQ(iface.events[0].types[0]->name, "wl_surface");
    EXPECT_STREQ(iface.events[1].types[0]->name, "wl_surface");
}

} // namespace quarn_test
