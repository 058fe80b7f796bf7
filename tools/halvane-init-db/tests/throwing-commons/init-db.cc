// Stands in for libhalvane-commons and fails with a value that is not a
// standard exception, which the tool must report like any other failure.

#include "halvane/init-db.h"

namespace Halvane
{

void initDb()
{
    throw 42;
}

} // namespace Halvane
