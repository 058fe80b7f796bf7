// The sensor recorder service for the service host. This device does not
// record sensors: constructing the service throws std::runtime_error, so a
// host never gets an object of it and must catch the exception.
#pragma once

#include <cstdint>
#include <service-host/IClient.h>
#include <service-host/IServiceRunner.h>
#include <service-host/ISystemService.h>

#define MOTIONLOG_SERVER_EXPORT __attribute__((visibility("default")))

namespace ctx
{

class MOTIONLOG_SERVER_EXPORT SensorRecorderService : public ISystemService
{
  public:
    // Always throws std::runtime_error("Sensor Recorder is not supported").
    SensorRecorderService();
    ~SensorRecorderService() override;

    SensorRecorderService(const SensorRecorderService &) = delete;
    SensorRecorderService &operator=(const SensorRecorderService &) = delete;

    void setServiceRunner(IServiceRunner *runner) override;
    const char *getServiceName() override;
    const char *getMethodSpecs() override;
    IMethodCallHandler *createMethodCallHandler(IClient *client) override;
    bool prepare() override;
    void cleanup() override;
    void onUserActivated(unsigned int uid) override;
    void onUserDeactivated(unsigned int uid) override;

    // The bus connection the service would use; there is none.
    void *getConnection();

  private:
    // Part of the size the host allocates; nothing uses it.
    std::uint32_t reserved_;
};

} // namespace ctx
