// Demonstration application processes labelled for one daemon, and
// kovaldctl run where their labels are: inside the daemon's mount
// namespace.
#pragma once

#include "ctl-peers.h"

#include <kovald/daemon-suite.h>
#include <kovald/daemon.h>
#include <support/temp-dir.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace kovaldctl_test
{

class LabelledApps
{
  public:
    explicit LabelledApps(const kovald_test::Daemon &daemon) : daemon_(daemon) {}
    // False when the label could not be bound.
    bool add(const std::string &name, int mib, int burn_ms, int percent);
    void clear() { apps_.clear(); }
    size_t size() const { return apps_.size(); }
    int32_t pid(size_t i) const { return apps_[i]->pid(); }
    const std::string &name(size_t i) const { return names_[i]; }
    // Ends one process; its pid stays.
    void end(size_t i) { apps_[i]->end(); }

  private:
    const kovald_test::Daemon &daemon_;
    test_support::TempDir labels_;
    std::vector<std::unique_ptr<DemoApp>> apps_;
    std::vector<std::string> names_;
};

// kovaldctl (KOVALDCTL) with args in the daemon's mount namespace.
Result ctl_in_namespace(const kovald_test::Daemon &daemon, const std::string &bus_address,
                        std::vector<std::string> args);

// Each scalar of each JSON line as PATH=VALUE (KOVALDCTL_JSON_FLATTEN);
// the test fails where it is not JSON.
std::map<std::string, std::string> flatten_json(const std::string &json);

// A JSON string value as flatten_json gives it, unquoted.
std::string unquoted(const std::string &value);

// A suite of tests sharing one daemon with both plug-ins and the labelled
// processes Suite::add_apps(LabelledApps &) makes, and kovaldctl run where
// their labels are.
template <typename Suite> class LabelledSuite : public kovald_test::DaemonSuite<Suite>
{
    using Base = kovald_test::DaemonSuite<Suite>;

  public:
    static kovald_test::RigOptions rig_options()
    {
        kovald_test::RigOptions options;
        options.daemon.stage = kovald_test::default_stage();
        return options;
    }

  protected:
    static void SetUpTestSuite()
    {
        Base::SetUpTestSuite();
        if (!Base::rig_ || !Base::rig_->ready())
            return;
        apps_ = std::make_unique<LabelledApps>(Base::daemon());
        Suite::add_apps(*apps_);
    }
    static void TearDownTestSuite()
    {
        apps_.reset();
        Base::TearDownTestSuite();
    }

    static Result ctl(const std::vector<std::string> &args)
    {
        return ctl_in_namespace(Base::daemon(), Base::bus().address(), args);
    }

    static inline std::unique_ptr<LabelledApps> apps_;
};

} // namespace kovaldctl_test
