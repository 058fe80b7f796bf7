/*
 * Defines a service that cannot come into being: the constructor throws, and the other members do
 * nothing or answer null or false, which gives every virtual slot a body.
 */
#include "motionlog/SensorRecorderService.h"

#include <stdexcept>

namespace ctx
{

// reserved_ is set before the body throws, so the storage is handed back with a zero there. This
// class's destructor does not run then, only those of the bases.
SensorRecorderService::SensorRecorderService() : reserved_(0)
{
    throw std::runtime_error("Sensor Recorder is not supported");
}

// Defined here, not in the class, so that the vtable is emitted with this file.
SensorRecorderService::~SensorRecorderService() = default;

void SensorRecorderService::setServiceRunner(IServiceRunner *) {}

const char *SensorRecorderService::getServiceName()
{
    return nullptr;
}

const char *SensorRecorderService::getMethodSpecs()
{
    return nullptr;
}

IMethodCallHandler *SensorRecorderService::createMethodCallHandler(IClient *)
{
    return nullptr;
}

bool SensorRecorderService::prepare()
{
    return false;
}

void SensorRecorderService::cleanup() {}

void SensorRecorderService::onUserActivated(unsigned int) {}

void SensorRecorderService::onUserDeactivated(unsigned int) {}

void *SensorRecorderService::getConnection()
{
    return nullptr;
}

} // namespace ctx
