#include "sqlite-handle.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <stdexcept>
#include <system_error>
#include <unistd.h>

namespace Halvane
{

void throwDbError(sqlite3 *db, const std::string &what)
{
    std::string msg = "security database: " + what;
    if (db != nullptr) {
        // A refusal by the kernel (permissions, a security module, a
        // read-only mount) is told with its errno, which SQLite's own text
        // ("unable to open database file") leaves out.
        const int err = sqlite3_system_errno(db);
        switch (sqlite3_extended_errcode(db) & 0xff) {
        case SQLITE_CANTOPEN:
        case SQLITE_IOERR:
        case SQLITE_READONLY:
        case SQLITE_PERM:
            if (err != 0) {
                const char *file = sqlite3_db_filename(db, "main");
                if (file != nullptr && *file != '\0')
                    msg += std::string(" on ") + file;
                throw std::system_error(err, std::generic_category(), msg);
            }
            break;
        default:
            break;
        }
        msg += ": " + std::string(sqlite3_errmsg(db));
    }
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
    const base::unique_handle<char, std::free> real(realpath(dir.c_str(), nullptr));
    if (!real)
        throw std::system_error(errno, std::generic_category(),
                                "security database: cannot resolve " + dir);
    std::string name(real.get());
    if (name != "/")
        name += '/';
    return name + base;
}

// Why the kernel refuses PATH to a writer, or 0 when it does not. SQLite's
// own errno is that of its last attempt, often a read-only retry after the
// refusal that mattered; opening an existing file for writing, without
// truncating, or asking for write access to the directory a new one goes
// in, changes nothing.
int writeRefusal(const std::string &path)
{
    const int fd = ::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) {
        ::close(fd);
        return 0;
    }
    if (errno != ENOENT)
        return errno;
    const std::string::size_type slash = path.rfind('/');
    const std::string dir = slash == 0 ? "/" : path.substr(0, slash);
    return ::faccessat(AT_FDCWD, dir.c_str(), W_OK | X_OK, AT_EACCESS) == 0 ? 0 : errno;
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
    if (rc != SQLITE_OK) {
        const int err = writeRefusal(name);
        if (err != 0)
            throw std::system_error(err, std::generic_category(),
                                    "security database: cannot open " + name);
        throwDbError(db.get(), "cannot open " + name);
    }
    // SQLite quietly falls back to read-only when the file may not be
    // written; the initialiser must be able to repair or extend it, so that
    // is a failure, told with the kernel's reason.
    if (sqlite3_db_readonly(db.get(), "main") == 1) {
        const int err = writeRefusal(name);
        throw std::system_error(err != 0 ? err : EACCES, std::generic_category(),
                                "security database: cannot open " + name + " for writing");
    }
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
