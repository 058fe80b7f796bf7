// A service that runs once for the whole system and follows the active user.
#pragma once

#include <service-host/IService.h>

namespace ctx
{

class ISystemService : public IService
{
  public:
    ~ISystemService() override = default;

    // The argument is the uid of the user who became, or stopped being, the
    // active one.
    virtual void onUserActivated(unsigned int uid) = 0;
    virtual void onUserDeactivated(unsigned int uid) = 0;

  protected:
    ISystemService() = default;
    ISystemService(const ISystemService &) = default;
    ISystemService &operator=(const ISystemService &) = default;
};

} // namespace ctx
