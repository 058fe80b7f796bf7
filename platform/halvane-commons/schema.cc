#include "sqlite-handle.h"

#include "schema.h"

#include <string>

namespace Halvane
{

namespace
{

// Applications known to the security layer, each with the label its
// processes run under.
constexpr const char createApp[] = "CREATE TABLE app ("
                                   " app_id TEXT PRIMARY KEY NOT NULL,"
                                   " pkg_id TEXT NOT NULL,"
                                   " label TEXT NOT NULL UNIQUE)";

// The privileges granted to each application.
constexpr const char createAppPrivilege[] =
    "CREATE TABLE app_privilege ("
    " app_id TEXT NOT NULL REFERENCES app(app_id) ON DELETE CASCADE,"
    " privilege TEXT NOT NULL,"
    " PRIMARY KEY (app_id, privilege)) WITHOUT ROWID";

// Labels given to the paths an application package installs.
constexpr const char createPathLabel[] =
    "CREATE TABLE path_label ("
    " path TEXT PRIMARY KEY NOT NULL,"
    " app_id TEXT NOT NULL REFERENCES app(app_id) ON DELETE CASCADE,"
    " label TEXT NOT NULL) WITHOUT ROWID";

} // namespace

void createSchema(sqlite3 *db)
{
    exec(db, createApp);
    exec(db, createAppPrivilege);
    exec(db, createPathLabel);
    exec(db, ("PRAGMA user_version = " + std::to_string(schemaVersion)).c_str());
}

} // namespace Halvane
