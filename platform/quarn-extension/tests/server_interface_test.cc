/*
 * Pins the server side of the key-router protocol: its interface record, three event opcodes and
 * two slots of the request table.
 */
#include "interface_shape.h"
#include "quarn-keyrouter-server-protocol.h"

namespace
{

TEST(QuarnKeyrouterServer, InterfaceRecordHasTheAgreedShape)
{
    interface_shape::expect_shape(quarn_keyrouter_interface);
}

TEST(QuarnKeyrouterServer, EventOpcodes)
{
    static_assert(QUARN_KEYROUTER_KEYGRAB_NOTIFY == 0);
    static_assert(QUARN_KEYROUTER_KEYGRAB_NOTIFY_LIST == 1);
    static_assert(QUARN_KEYROUTER_KEY_CANCEL == 6);
    // The implementation table's slots follow the request opcodes.
    using Impl = struct quarn_keyrouter_interface;
    EXPECT_EQ(offsetof(Impl, set_keygrab_list), 3 * sizeof(void (*)()));
    // With 8-byte pointers, opcode 9 puts this slot at byte 72.
    EXPECT_EQ(offsetof(Impl, destroy), 9 * sizeof(void (*)()));
}

} // namespace
