// One side of the key-router protocol as it is compiled in: an
// application's (the client library's record and listener) or our
// compositor's (the server record and implementation table). Built once
// per side, against that side's generated header and record only.
#include "interface_shape.h"

#include <cstddef>
#include <iterator>

#ifdef QUARN_KEYROUTER_SERVER
#include "quarn-keyrouter-server-protocol.h"
#else
#include "quarn-keyrouter-client-protocol.h"
#endif

namespace
{

// An opcode this side sends, as its header names it.
struct SentOpcode {
    const char *macro;
    int value;
    int opcode;
};

// A slot of the table that receives messages: its member, where it is, and
// the opcode whose message it handles.
struct ReceivingSlot {
    const char *member;
    size_t offset;
    size_t opcode;
};

#ifdef QUARN_KEYROUTER_SERVER
// The compositor sends events and implements the requests.
using Slots = struct quarn_keyrouter_interface;
const auto &received = quarn_test::requests;
const SentOpcode sent_opcodes[] = {
    {"KEYGRAB_NOTIFY", QUARN_KEYROUTER_KEYGRAB_NOTIFY, 0},
    {"KEYGRAB_NOTIFY_LIST", QUARN_KEYROUTER_KEYGRAB_NOTIFY_LIST, 1},
    {"KEY_CANCEL", QUARN_KEYROUTER_KEY_CANCEL, 6},
};
const ReceivingSlot receiving_slots[] = {
    {"set_keygrab_list", offsetof(Slots, set_keygrab_list), 3},
    {"destroy", offsetof(Slots, destroy), 9},
};
#else
// An application sends requests and listens to the events.
using Slots = quarn_keyrouter_listener;
const auto &received = quarn_test::events;
const SentOpcode sent_opcodes[] = {
    {"SET_KEYGRAB_LIST", QUARN_KEYROUTER_SET_KEYGRAB_LIST, 3},
    {"DESTROY", QUARN_KEYROUTER_DESTROY, 9},
};
const ReceivingSlot receiving_slots[] = {
    {"keygrab_notify", offsetof(Slots, keygrab_notify), 0},
    {"keygrab_notify_list", offsetof(Slots, keygrab_notify_list), 1},
    {"key_cancel", offsetof(Slots, key_cancel), 6},
};
#endif

TEST(QuarnKeyrouter, InterfaceRecordHasTheAgreedShape)
{
    quarn_test::expect_shape(quarn_keyrouter_interface);
}

TEST(QuarnKeyrouter, SentOpcodes)
{
    for (const SentOpcode &o : sent_opcodes)
        EXPECT_EQ(o.value, o.opcode) << "QUARN_KEYROUTER_" << o.macro;
}

// The receiving table's slots follow the opcodes of what it receives.
TEST(QuarnKeyrouter, ReceivingSlotsFollowTheOpcodes)
{
    for (const ReceivingSlot &s : receiving_slots) {
        SCOPED_TRACE(s.member);
        EXPECT_STREQ(received[s.opcode].name, s.member);
        EXPECT_EQ(s.offset, s.opcode * sizeof(void (*)()));
    }
    EXPECT_EQ(sizeof(Slots), std::size(received) * sizeof(void (*)()));
}

} // namespace
