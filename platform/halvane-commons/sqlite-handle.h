// Owning handles and error reporting for the SQLite C interface.
#ifndef HALVANE_SQLITE_HANDLE_H
#define HALVANE_SQLITE_HANDLE_H

#include <memory>
#include <sqlite3.h>
#include <string>

namespace Halvane
{

struct DbCloser {
    void operator()(sqlite3 *db) const { sqlite3_close_v2(db); }
};
using Db = std::unique_ptr<sqlite3, DbCloser>;

struct StmtFinalizer {
    void operator()(sqlite3_stmt *stmt) const { sqlite3_finalize(stmt); }
};
using Stmt = std::unique_ptr<sqlite3_stmt, StmtFinalizer>;

// Throws std::runtime_error naming what failed and SQLite's own reason.
[[noreturn]] void throwDbError(sqlite3 *db, const std::string &what);

Db openDb(const char *path);
void exec(sqlite3 *db, const char *sql);
Stmt prepare(sqlite3 *db, const char *sql);
// Runs a query whose first row's first column is an integer.
long long queryInt(sqlite3 *db, const char *sql);

// Rolls the open transaction back unless commit() was reached.
class Transaction
{
  public:
    explicit Transaction(sqlite3 *db);
    ~Transaction();
    Transaction(const Transaction &) = delete;
    Transaction &operator=(const Transaction &) = delete;
    void commit();

  private:
    sqlite3 *db_;
    bool open_;
};

} // namespace Halvane

#endif
