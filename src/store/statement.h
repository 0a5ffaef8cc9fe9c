// A prepared SQLite statement: bound values, stepping through rows, finalised on destruction.
#pragma once

#include <span>
#include <string_view>
#include <vector>

#include "common/errors/error.h"
#include "store/columns.h"

struct sqlite3;
struct sqlite3_stmt;

namespace kestrane::store {

// The columns of the current row.
class Row {
 public:
  explicit Row(sqlite3_stmt* statement);
  int ColumnCount() const;
  store::Column Column(int index) const { return store::Column(statement_, index); }

 private:
  sqlite3_stmt* statement_;
};

class Statement {
 public:
  // Compiles `sql` on `db`. Errors carry SQLite's own message.
  static Result<Statement> Prepare(sqlite3* db, std::string_view sql);

  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  // Binds `values` to the placeholders 1..n. Nothing is copied: the values must stay alive
  // until the statement is done.
  Error Bind(std::span<const Value> values);

  // Advances to the next row: true when there is one, false when the statement is done.
  Result<bool> Step();

  Row CurrentRow() const { return Row(statement_); }

 private:
  Statement(sqlite3* db, sqlite3_stmt* statement) : db_(db), statement_(statement) {}

  sqlite3* db_ = nullptr;
  sqlite3_stmt* statement_ = nullptr;
};

// SQLite's message for the last failure on `db`, carrying SQLite's result code.
Error LastError(sqlite3* db, int code);

// Whether `err` is SQLite's report of a lock that another connection holds (SQLITE_BUSY or
// SQLITE_LOCKED), the failure that waiting can cure.
bool IsBusy(const Error& err);

}  // namespace kestrane::store
