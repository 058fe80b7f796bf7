// A client of a service as the host tracks it. Services only hold it by
// pointer.
#pragma once

namespace ctx
{

class IClient;

} // namespace ctx
