/*
 * Creates or verifies the SQLite database at HALVANE_DB_PATH within one transaction. The stored
 * user_version picks the path: 0 with no contents creates the tables, the current version has them
 * checked, and other versions throw. Any throw after the transaction begins skips the commit, so
 * its destructor rolls back.
 */
#include "halvane/init-db.h"

#include "schema.h"
#include "sqlite-handle.h"

#include <stdexcept>
#include <string>

#ifndef HALVANE_DB_PATH
#error "HALVANE_DB_PATH must name the security database"
#endif

namespace Halvane
{

namespace
{

bool hasTable(sqlite3 *db, const char *name)
{
    const Stmt stmt = prepare(db, "SELECT 1 FROM sqlite_schema WHERE type = 'table' AND name = ?1");
    // SQLITE_STATIC makes SQLite keep the pointer without copying, so name must outlive the
    // statement.
    if (sqlite3_bind_text(stmt.get(), 1, name, -1, SQLITE_STATIC) != SQLITE_OK)
        throwDbError(db, "cannot look up a table");
    const int rc = sqlite3_step(stmt.get());
    if (rc != SQLITE_ROW && rc != SQLITE_DONE)
        throwDbError(db, "cannot look up a table");
    return rc == SQLITE_ROW;
}

void checkSchema(sqlite3 *db)
{
    for (const char *table : schemaTables) {
        if (!hasTable(db, table))
            throw std::runtime_error(std::string("security database: table ") + table +
                                     " is missing");
    }
    // A sound database yields the single row "ok"; otherwise the rows describe problems, and the
    // first is reported.
    const Stmt stmt = prepare(db, "PRAGMA quick_check");
    if (sqlite3_step(stmt.get()) != SQLITE_ROW)
        throwDbError(db, "integrity check failed");
    const auto *result = reinterpret_cast<const char *>(sqlite3_column_text(stmt.get(), 0));
    if (result == nullptr || std::string(result) != "ok")
        throw std::runtime_error(std::string("security database is damaged: ") +
                                 (result ? result : "?"));
}

} // namespace

void initDb()
{
    const Db db = openDb(HALVANE_DB_PATH);
    // Declared after db, so a rollback runs while the handle is still open.
    Transaction tx(db.get());

    // Reading the version is the first access to the file's contents, so a
    // file that is not a database fails here.
    const long long version = queryInt(db.get(), "PRAGMA user_version");
    if (version > schemaVersion)
        throw std::runtime_error("security database: schema version " + std::to_string(version) +
                                 " is newer than this library's " + std::to_string(schemaVersion));

    if (version == 0) {
        // Never build our tables into somebody else's database.
        if (queryInt(db.get(), "SELECT count(*) FROM sqlite_schema") != 0)
            throw std::runtime_error("security database: unversioned database with contents");
        createSchema(db.get());
    } else if (version < schemaVersion) {
        // Raising schemaVersion to 2 would send existing version 1 databases here unless an
        // upgrade step is added.
        throw std::runtime_error("security database: no upgrade from schema version " +
                                 std::to_string(version));
    } else {
        checkSchema(db.get());
    }
    tx.commit();
}

} // namespace Halvane
