// Tests of one suite that share one daemon on one private bus: it starts
// before the suite's first test and goes after its last. Without the
// privilege of a mount namespace every test skips.
//
//   class Calls : public kovald_test::DaemonSuite<Calls>
//   {
//     public:
//       static kovald_test::RigOptions rig_options();
//   };
#ifndef KOVALD_TEST_DAEMON_SUITE_H
#define KOVALD_TEST_DAEMON_SUITE_H

#include "daemon-rig.h"
#include "test-env.h"

#include <gtest/gtest.h>

#include <memory>

namespace kovald_test
{

template <typename Suite> class DaemonSuite : public ::testing::Test
{
  protected:
    static void SetUpTestSuite()
    {
        if (can_use_namespaces())
            rig_ = std::make_unique<DaemonRig>(Suite::rig_options());
    }
    static void TearDownTestSuite() { rig_.reset(); }
    void SetUp() override
    {
        if (!can_use_namespaces())
            GTEST_SKIP() << "needs root for the daemon's mount namespace";
        ASSERT_NE(rig_, nullptr) << "the suite's daemon could not be set up";
        ASSERT_TRUE(rig_->ready()) << rig_->daemon().log();
    }

    static DaemonRig &rig() { return *rig_; }
    static PrivateBus &bus() { return rig_->bus(); }
    static Daemon &daemon() { return rig_->daemon(); }
    static GDBusConnection *conn() { return rig_->conn(); }

    static inline std::unique_ptr<DaemonRig> rig_;
};

} // namespace kovald_test

#endif
