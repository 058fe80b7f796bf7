// The service as the host sees it: through the host framework's interface
// headers and the library's public header, its exported symbols and its
// virtual table. Nothing here declares a class of its own.
#include "host_allocator.h"

#include <motionlog/SensorRecorderService.h>
#include <service-host/IService.h>
#include <service-host/ISystemService.h>

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <cxxabi.h>
#include <dlfcn.h>
#include <exception>
#include <link.h>
#include <new>
#include <stdexcept>
#include <string>
#include <typeinfo>

namespace
{

constexpr const char *not_supported = "Sensor Recorder is not supported";
constexpr std::size_t slot_count = 10;

// The vtable slot a host's call through this member uses, decoded from the
// pointer to member function as the C++ ABI of the target lays it out.
template <typename Member> std::ptrdiff_t slot_of(Member member)
{
    struct Rep {
        std::uintptr_t ptr;
        std::ptrdiff_t adj;
    };
    static_assert(sizeof(Member) == sizeof(Rep));
    Rep rep;
    std::memcpy(&rep, &member, sizeof rep);
#if defined(__arm__) || defined(__aarch64__)
    // ARM keeps the virtual flag in the adjustment's lowest bit.
    if (!(rep.adj & 1))
        return -1;
    return static_cast<std::ptrdiff_t>(rep.ptr / sizeof(void *));
#else
    if (!(rep.ptr & 1))
        return -1;
    return static_cast<std::ptrdiff_t>((rep.ptr - 1) / sizeof(void *));
#endif
}

const void *exported(const char *symbol)
{
    const void *p = dlsym(RTLD_DEFAULT, symbol);
    EXPECT_NE(p, nullptr) << symbol << ": " << dlerror();
    return p;
}

// What the host allocates: the vtable pointer and one 32-bit field, padded
// to the pointer's alignment (16 bytes on 64-bit targets, 8 on 32-bit ARM).
constexpr std::size_t expected_object_size =
    (sizeof(void *) + sizeof(std::uint32_t) + alignof(void *) - 1) / alignof(void *) *
    alignof(void *);

TEST(SensorRecorderHost, ObjectIsAVtablePointerAndOne32BitField)
{
    EXPECT_EQ(sizeof(ctx::SensorRecorderService), expected_object_size);
    EXPECT_EQ(alignof(ctx::SensorRecorderService), alignof(void *));
    EXPECT_EQ(sizeof(ctx::IService), sizeof(void *));
    EXPECT_EQ(sizeof(ctx::ISystemService), sizeof(void *));
}

TEST(SensorRecorderHost, EveryConstructionThrowsNotSupported)
{
    for (int attempt = 0; attempt < 200; ++attempt) {
        SCOPED_TRACE(attempt);
        const long live_before = motionlog_test::live();
        bool caught = false;
        bool exact_text = false;
        bool runtime_error = false;
        motionlog_test::watch_next();
        try {
            ctx::IService *service = new ctx::SensorRecorderService();
            delete service;
        } catch (const std::exception &e) {
            caught = true;
            exact_text = std::strcmp(e.what(), not_supported) == 0;
            runtime_error = typeid(e) == typeid(std::runtime_error);
        }
        EXPECT_TRUE(caught);
        EXPECT_TRUE(exact_text);
        EXPECT_TRUE(runtime_error);
        // The new-expression asked for the object's size and got it back
        // as the exception passed; the library kept nothing.
        EXPECT_EQ(motionlog_test::watched_size(), sizeof(ctx::SensorRecorderService));
        EXPECT_TRUE(motionlog_test::watched_released());
        EXPECT_EQ(motionlog_test::live(), live_before);
    }
}

// The storage as it came back: the constructor had set the table pointer
// and the field to zero. Unwinding may or may not have left the pointer at a
// base's table (the base destructors do nothing, so the compiler may drop
// those stores), but it points into the chain either way.
TEST(SensorRecorderHost, FailedConstructionZeroedTheFieldAndUnwoundTheBases)
{
    motionlog_test::watch_next();
    try {
        ctx::IService *service = new ctx::SensorRecorderService();
        delete service;
    } catch (const std::exception &) {
    }
    ASSERT_TRUE(motionlog_test::watched_released());
    const auto &bytes = motionlog_test::watched_bytes_at_release();

    std::uint32_t field = 0xffffffffu;
    std::memcpy(&field, bytes.data() + sizeof(void *), sizeof field);
    EXPECT_EQ(field, 0u);
    for (std::size_t i = sizeof(void *) + sizeof field; i < expected_object_size; ++i)
        EXPECT_EQ(bytes[i], motionlog_test::fill_byte) << "padding byte " << i << " written";

    const void *const *vptr = nullptr;
    std::memcpy(&vptr, bytes.data(), sizeof vptr);
    ASSERT_NE(vptr, nullptr);
    const auto *dynamic_type = static_cast<const std::type_info *>(vptr[-1]);
    const std::string name = dynamic_type->name();
    EXPECT_TRUE(name == typeid(ctx::SensorRecorderService).name() ||
                name == typeid(ctx::ISystemService).name() || name == typeid(ctx::IService).name())
        << name;
}

TEST(SensorRecorderHost, HostHeadersPlaceTheTenSlotsInOrder)
{
    // Slots 0 and 1 are the complete and deleting destructors.
    EXPECT_EQ(slot_of(&ctx::IService::setServiceRunner), 2);
    EXPECT_EQ(slot_of(&ctx::IService::getServiceName), 3);
    EXPECT_EQ(slot_of(&ctx::IService::getMethodSpecs), 4);
    EXPECT_EQ(slot_of(&ctx::IService::createMethodCallHandler), 5);
    EXPECT_EQ(slot_of(&ctx::IService::prepare), 6);
    EXPECT_EQ(slot_of(&ctx::IService::cleanup), 7);
    EXPECT_EQ(slot_of(&ctx::ISystemService::onUserActivated), 8);
    EXPECT_EQ(slot_of(&ctx::ISystemService::onUserDeactivated), 9);
    EXPECT_EQ(slot_of(&ctx::SensorRecorderService::onUserDeactivated), 9);
    EXPECT_EQ(slot_of(&ctx::SensorRecorderService::getConnection), -1);
}

// The exported vtable: offset to top, type information, then one slot per
// virtual member, each bound to the class's own override.
TEST(SensorRecorderHost, ExportedVtableHasTenOverriddenSlots)
{
    const auto *vtable =
        static_cast<const void *const *>(exported("_ZTVN3ctx21SensorRecorderServiceE"));
    ASSERT_NE(vtable, nullptr);

    Dl_info info;
    void *entry = nullptr;
    ASSERT_NE(dladdr1(vtable, &info, &entry, RTLD_DL_SYMENT), 0);
    const auto *sym = static_cast<const ElfW(Sym) *>(entry);
    ASSERT_NE(sym, nullptr);
    EXPECT_EQ(sym->st_size, (2 + slot_count) * sizeof(void *));

    EXPECT_EQ(reinterpret_cast<std::intptr_t>(vtable[0]), 0);
    EXPECT_EQ(vtable[1], &typeid(ctx::SensorRecorderService));

    const char *const overrides[slot_count] = {
        "_ZN3ctx21SensorRecorderServiceD1Ev",
        "_ZN3ctx21SensorRecorderServiceD0Ev",
        "_ZN3ctx21SensorRecorderService16setServiceRunnerEPNS_14IServiceRunnerE",
        "_ZN3ctx21SensorRecorderService14getServiceNameEv",
        "_ZN3ctx21SensorRecorderService14getMethodSpecsEv",
        "_ZN3ctx21SensorRecorderService23createMethodCallHandlerEPNS_7IClientE",
        "_ZN3ctx21SensorRecorderService7prepareEv",
        "_ZN3ctx21SensorRecorderService7cleanupEv",
        "_ZN3ctx21SensorRecorderService15onUserActivatedEj",
        "_ZN3ctx21SensorRecorderService17onUserDeactivatedEj",
    };
    for (std::size_t slot = 0; slot < slot_count; ++slot)
        EXPECT_EQ(vtable[2 + slot], exported(overrides[slot])) << "slot " << slot;
}

TEST(SensorRecorderHost, TypeInformationNamesTheSingleInheritanceChain)
{
    const std::type_info &service = typeid(ctx::SensorRecorderService);
    EXPECT_EQ(&service, exported("_ZTIN3ctx21SensorRecorderServiceE"));
    EXPECT_STREQ(service.name(), "N3ctx21SensorRecorderServiceE");

    const auto *si = dynamic_cast<const abi::__si_class_type_info *>(&service);
    ASSERT_NE(si, nullptr) << "not single, public, non-virtual inheritance";
    EXPECT_STREQ(si->__base_type->name(), typeid(ctx::ISystemService).name());
    const auto *base = dynamic_cast<const abi::__si_class_type_info *>(si->__base_type);
    ASSERT_NE(base, nullptr);
    EXPECT_STREQ(base->__base_type->name(), typeid(ctx::IService).name());
}

// Every member as a host calls it (the virtual ones through the host
// interface), with what the stub answers. A stub owns no state: none may
// write into the object, whose storage the host owns, nor touch the
// pointers it is handed (they point nowhere).
struct MemberCall {
    const char *call;
    bool (*answers)(ctx::SensorRecorderService &service);
};

ctx::ISystemService &host(ctx::SensorRecorderService &service)
{
    return service;
}

const MemberCall member_calls[] = {
    {"setServiceRunner(runner)",
     [](ctx::SensorRecorderService &s) {
         host(s).setServiceRunner(reinterpret_cast<ctx::IServiceRunner *>(0x10));
         return true;
     }},
    {"setServiceRunner(nullptr)",
     [](ctx::SensorRecorderService &s) {
         host(s).setServiceRunner(nullptr);
         return true;
     }},
    {"getServiceName()",
     [](ctx::SensorRecorderService &s) { return host(s).getServiceName() == nullptr; }},
    {"getMethodSpecs()",
     [](ctx::SensorRecorderService &s) { return host(s).getMethodSpecs() == nullptr; }},
    {"createMethodCallHandler(client)",
     [](ctx::SensorRecorderService &s) {
         return host(s).createMethodCallHandler(reinterpret_cast<ctx::IClient *>(0x20)) == nullptr;
     }},
    {"createMethodCallHandler(nullptr)",
     [](ctx::SensorRecorderService &s) {
         return host(s).createMethodCallHandler(nullptr) == nullptr;
     }},
    {"prepare()", [](ctx::SensorRecorderService &s) { return !host(s).prepare(); }},
    {"cleanup()",
     [](ctx::SensorRecorderService &s) {
         host(s).cleanup();
         return true;
     }},
    {"onUserActivated(5001)",
     [](ctx::SensorRecorderService &s) {
         host(s).onUserActivated(5001);
         return true;
     }},
    {"onUserDeactivated(0)",
     [](ctx::SensorRecorderService &s) {
         host(s).onUserDeactivated(0);
         return true;
     }},
    {"getConnection()", [](ctx::SensorRecorderService &s) { return s.getConnection() == nullptr; }},
};

// No object can be constructed, but a host dispatches through the table
// alone: storage whose first word points at the exported table is what a
// host's call sees. Each member leaves that storage byte for byte as it
// was, and the deleting destructor hands it back to the global operator
// delete.
TEST(SensorRecorderHost, MembersLeaveTheHostsStorageUntouched)
{
    const auto *vtable =
        static_cast<const void *const *>(exported("_ZTVN3ctx21SensorRecorderServiceE"));
    ASSERT_NE(vtable, nullptr);

    const long live_before = motionlog_test::live();
    void *storage = ::operator new(sizeof(ctx::SensorRecorderService));
    std::memset(storage, 0xa5, sizeof(ctx::SensorRecorderService));
    const void *const *vptr = vtable + 2;
    std::memcpy(storage, &vptr, sizeof vptr);
    unsigned char before[sizeof(ctx::SensorRecorderService)];
    std::memcpy(before, storage, sizeof before);
    auto *service = static_cast<ctx::SensorRecorderService *>(storage);

    for (const MemberCall &m : member_calls) {
        SCOPED_TRACE(m.call);
        EXPECT_TRUE(m.answers(*service)) << "not the stub's answer";
        EXPECT_EQ(std::memcmp(storage, before, sizeof before), 0) << "the object was written";
    }

    ctx::IService *owner = service;
    delete owner;
    EXPECT_EQ(motionlog_test::live(), live_before);
}

} // namespace
