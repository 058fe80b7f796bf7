// The host's runner of a service. Services only hold it by pointer.
#pragma once

namespace ctx
{

class IServiceRunner;

} // namespace ctx
