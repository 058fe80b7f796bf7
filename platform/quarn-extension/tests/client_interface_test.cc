/*
 * Pins the client side of the key-router protocol: its interface record, two request opcodes and
 * the layout of the event listener.
 */
#include "interface_shape.h"
#include "quarn-keyrouter-client-protocol.h"

namespace
{

TEST(QuarnKeyrouterClient, InterfaceRecordHasTheAgreedShape)
{
    interface_shape::expect_shape(quarn_keyrouter_interface);
}

TEST(QuarnKeyrouterClient, OpcodesAndListenerOrder)
{
    static_assert(QUARN_KEYROUTER_SET_KEYGRAB_LIST == 3);
    static_assert(QUARN_KEYROUTER_DESTROY == 9);
    // The listener's slots follow the event opcodes.
    EXPECT_EQ(offsetof(quarn_keyrouter_listener, keygrab_notify), 0 * sizeof(void (*)()));
    EXPECT_EQ(offsetof(quarn_keyrouter_listener, keygrab_notify_list), 1 * sizeof(void (*)()));
    // Slot offsets are opcode times pointer size: with 8-byte pointers, opcode 6 lies at byte 48.
    EXPECT_EQ(offsetof(quarn_keyrouter_listener, key_cancel), 6 * sizeof(void (*)()));
    EXPECT_EQ(sizeof(quarn_keyrouter_listener), 7 * sizeof(void (*)()));
}

} // namespace
