#include "sqlite-handle.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace Halvane
{

void throwDbError(sqlite3 *db, const std::string &what)
{
    std::string msg = "security database: " + what;
    if (db != nullptr)
        msg += ": " + std::string(sqlite3_errmsg(db));
    throw std::runtime_error(msg);
}

namespace
{

// An image may keep the database's directory, or one above it, on a data
// partition behind a link. SQLITE_OPEN_NOFOLLOW refuses a link anywhere in
// the name, so the directory is resolved here and only the file itself is
// left for SQLite to refuse when it is a link.
std::string resolvedDirName(const char *path)
{
    const char *slash = std::strrchr(path, '/');
    const std::string dir = slash == nullptr ? std::string(".")
                            : slash == path  ? "/"
                                             : std::string(path, slash);
    const char *base = slash == nullptr ? path : slash + 1;
    if (*base == '\0')
        throw std::runtime_error(std::string("security database: no file name in ") + path);
    const std::unique_ptr<char, decltype(&std::free)> real(realpath(dir.c_str(), nullptr),
                                                           &std::free);
    if (!real)
        throw std::runtime_error("security database: cannot resolve " + dir + ": " +
                                 std::strerror(errno));
    std::string name(real.get());
    if (name != "/")
        name += '/';
    return name + base;
}

} // namespace

Db openDb(const char *path)
{
    sqlite3 *raw = nullptr;
    // A symlink planted in place of the database must not redirect a root
    // process's writes elsewhere. SQLite opens its journal beside the file,
    // never following a link there either.
    const std::string name = resolvedDirName(path);
    const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOFOLLOW;
    const int rc = sqlite3_open_v2(name.c_str(), &raw, flags, nullptr);
    Db db(raw);
    if (rc != SQLITE_OK)
        throwDbError(db.get(), "cannot open " + name);
    sqlite3_extended_result_codes(db.get(), 1);
    // Another initialiser running at the same moment waits instead of failing.
    sqlite3_busy_timeout(db.get(), 5000);
    return db;
}

void exec(sqlite3 *db, const char *sql)
{
    if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK)
        throwDbError(db, std::string("cannot run \"") + sql + "\"");
}

Stmt prepare(sqlite3 *db, const char *sql)
{
    sqlite3_stmt *raw = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &raw, nullptr) != SQLITE_OK)
        throwDbError(db, std::string("cannot prepare \"") + sql + "\"");
    return Stmt(raw);
}

long long queryInt(sqlite3 *db, const char *sql)
{
    const Stmt stmt = prepare(db, sql);
    if (sqlite3_step(stmt.get()) != SQLITE_ROW)
        throwDbError(db, std::string("no result from \"") + sql + "\"");
    return sqlite3_column_int64(stmt.get(), 0);
}

Transaction::Transaction(sqlite3 *db) : db_(db), open_(false)
{
    // IMMEDIATE takes the write lock now, so the check and the creation see
    // the same database even with a second initialiser racing this one.
    exec(db_, "BEGIN IMMEDIATE");
    open_ = true;
}

Transaction::~Transaction()
{
    if (open_)
        sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
}

void Transaction::commit()
{
    exec(db_, "COMMIT");
    open_ = false;
}

} // namespace Halvane
