// Interface that the service host calls on every service it runs.
#pragma once

namespace ctx
{

class IServiceRunner;
class IClient;
class IMethodCallHandler;

class IService
{
  public:
    virtual ~IService() = default;

    // The host hands over the runner that drives the service; the service
    // may keep it for as long as it lives.
    virtual void setServiceRunner(IServiceRunner *runner) = 0;

    // The bus name the service is reachable under.
    virtual const char *getServiceName() = 0;

    // The introspection text of the methods the service offers.
    virtual const char *getMethodSpecs() = 0;

    // A handler for the calls of one client; the host owns the result.
    virtual IMethodCallHandler *createMethodCallHandler(IClient *client) = 0;

    // Called once before the service is offered; false keeps it offline.
    virtual bool prepare() = 0;

    // Called once after the service was withdrawn.
    virtual void cleanup() = 0;

  protected:
    IService() = default;
    IService(const IService &) = default;
    IService &operator=(const IService &) = default;
};

} // namespace ctx
