// Owning handles and error reporting for the SQLite C interface.
#ifndef HALVANE_SQLITE_HANDLE_H
#define HALVANE_SQLITE_HANDLE_H

#include <base/unique-handle.h>
#include <sqlite3.h>
#include <string>

namespace Halvane
{

using Db = base::unique_handle<sqlite3, sqlite3_close_v2>;
using Stmt = base::unique_handle<sqlite3_stmt, sqlite3_finalize>;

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
