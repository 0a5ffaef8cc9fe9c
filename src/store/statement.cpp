/*
 * Wraps SQLite's C calls for one prepared statement. Prepare compiles SQL on a connection, Bind
 * attaches values to its numbered placeholders, and Step advances through the result rows. Row
 * reads the current row through the same handle. Failures become Errors built by LastError, which
 * keep SQLite's message and result code so that IsBusy can later recognise lock contention.
 */
#include "store/statement.h"

#include <sqlite3.h>

#include <memory>
#include <string>
#include <utility>

namespace kestrane::store {

// Row only borrows the handle: it sees whichever row the owning Statement last stepped to and must
// not outlive it.
Row::Row(sqlite3_stmt* statement) : statement_(statement) {}

int Row::ColumnCount() const { return sqlite3_column_count(statement_); }

namespace {

// SQLite's own message, with its result code kept as a value beside it.
class SqliteError final : public ErrorObject {
 public:
  SqliteError(std::string message, int code) : message_(std::move(message)), code_(code) {}
  std::string Text() const override { return message_; }
  int Code() const { return code_; }

 private:
  std::string message_;
  int code_;
};

}  // namespace

Error LastError(sqlite3* db, int code) {
  const char* message = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(code);
  // The handle's own code is the extended form of `code` when the two agree.
  const int extended = db != nullptr ? sqlite3_extended_errcode(db) : code;
  // Extended codes keep the primary code in their low eight bits, so SQLITE_BUSY_SNAPSHOT (517)
  // gives 517 & 0xff = 5, the same as SQLITE_BUSY. A handle code left over from some other primary
  // failure is ignored, and `code` is kept.
  const int kept = (extended & 0xff) == (code & 0xff) ? extended : code;
  return Error(std::make_shared<SqliteError>(message != nullptr ? message : "unknown SQLite error", kept));
}

bool IsBusy(const Error& err) {
  const auto* sqlite = err.As<SqliteError>();
  if (sqlite == nullptr) return false;
  // Masking to the primary code makes every extended busy or locked variant count as busy.
  const int primary = sqlite->Code() & 0xff;
  return primary == SQLITE_BUSY || primary == SQLITE_LOCKED;
}

Result<Statement> Statement::Prepare(sqlite3* db, std::string_view sql) {
  sqlite3_stmt* statement = nullptr;
  const int rc = sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &statement, nullptr);
  if (rc != SQLITE_OK) {
    // A failed prepare may still leave a statement behind, so it is finalised here; finalising
    // null does nothing.
    sqlite3_finalize(statement);
    return LastError(db, rc);
  }
  // SQLite reports success but gives no statement when `sql` holds only whitespace or comments.
  if (statement == nullptr) return Errorf("empty statement %q", sql);
  return Statement(db, statement);
}

// The source is left with a null handle, so its destructor finalises nothing.
Statement::Statement(Statement&& other) noexcept
    : db_(other.db_), statement_(std::exchange(other.statement_, nullptr)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    // The old handle is finalised before the new one is taken; the self-check stops a self-move
    // from finalising the handle it keeps.
    sqlite3_finalize(statement_);
    db_ = other.db_;
    statement_ = std::exchange(other.statement_, nullptr);
  }
  return *this;
}

Statement::~Statement() { sqlite3_finalize(statement_); }

Error Statement::Bind(std::span<const Value> values) {
  for (size_t i = 0; i < values.size(); ++i) {
    // SQLite numbers placeholders from 1, so values[0] binds to ?1.
    const int index = static_cast<int>(i + 1);
    const Value& value = values[i];
    int rc = SQLITE_OK;
    if (std::holds_alternative<std::nullptr_t>(value)) {
      rc = sqlite3_bind_null(statement_, index);
    } else if (const auto* integer = std::get_if<std::int64_t>(&value)) {
      rc = sqlite3_bind_int64(statement_, index, *integer);
    } else if (const auto* real = std::get_if<double>(&value)) {
      rc = sqlite3_bind_double(statement_, index, *real);
    } else if (const auto* text = std::get_if<std::string>(&value)) {
      // SQLITE_STATIC makes SQLite use the caller's bytes without copying them, so the values must
      // outlive the statement.
      rc = sqlite3_bind_text64(statement_, index, text->data(), text->size(), SQLITE_STATIC, SQLITE_UTF8);
    } else if (const auto* blob = std::get_if<Blob>(&value)) {
      rc = sqlite3_bind_blob64(statement_, index, blob->bytes.data(), blob->bytes.size(), SQLITE_STATIC);
    }
    if (rc != SQLITE_OK) return LastError(db_, rc);
  }
  return nullptr;
}

Result<bool> Statement::Step() {
  const int rc = sqlite3_step(statement_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  // Any other code, such as SQLITE_BUSY, becomes an error that IsBusy can recognise.
  return LastError(db_, rc);
}

}  // namespace kestrane::store
