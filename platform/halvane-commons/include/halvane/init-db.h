// libhalvane-commons: the platform's security database.
#ifndef HALVANE_INIT_DB_H
#define HALVANE_INIT_DB_H

namespace Halvane
{

// Creates the security database when it does not exist yet, or checks the
// one that does. Returns on success; throws on every failure (the location
// cannot be written, the file is not a database of ours, its schema is newer
// than this library). A new database is made in one transaction, so a
// failure never leaves a partial schema behind.
__attribute__((visibility("default"))) void initDb();

} // namespace Halvane

#endif
