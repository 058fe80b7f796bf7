// The security database's schema, version by version.
#ifndef HALVANE_SCHEMA_H
#define HALVANE_SCHEMA_H

#include <array>
#include <sqlite3.h>

namespace Halvane
{

// Stored in PRAGMA user_version; 0 means a database nobody has set up yet.
constexpr long long schemaVersion = 1;

// Every table the current schema has; a database of the current version
// lacking one of them is damaged.
constexpr std::array<const char *, 3> schemaTables{"app", "app_privilege", "path_label"};

// Creates every table of the current schema and sets its version. Runs
// inside the caller's transaction.
void createSchema(sqlite3 *db);

} // namespace Halvane

#endif
