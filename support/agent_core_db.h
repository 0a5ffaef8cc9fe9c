// The status database as the agent core lays it out: its schema, with the declared column
// types the program relies on, and a connection for writing rows the way the agent core does.
// Shared by the tests and by the agent-core stand-in.
#pragma once

#include <string>
#include <type_traits>
#include <string_view>
#include <vector>

#include "common/errors/error.h"
#include "store/records.h"
#include "store/sqlite_service.h"

struct sqlite3;

namespace kestrane::testing {

// The agent core's CREATE TABLE statements: timestamps declared DATETIME, installation
// variables BLOB, "install" the default operation, and the primary keys of the status records.
extern const std::string_view kAgentCoreSchema;

// A connection of the agent core's side. Methods return errors; tests wrap them in ASSERT_OK
// style checks of their own.
class AgentCoreDB {
 public:
  // Opens (creating) the database file `path`.
  static Result<AgentCoreDB> Open(const std::string& path);

  // Opens (creating) the database file `path` and lays out the agent core's tables.
  static Result<AgentCoreDB> Create(const std::string& path);

  AgentCoreDB(AgentCoreDB&& other) noexcept;
  AgentCoreDB& operator=(AgentCoreDB&&) = delete;
  AgentCoreDB(const AgentCoreDB&) = delete;
  ~AgentCoreDB();

  Error CreateSchema() { return Exec(kAgentCoreSchema); }

  // Runs one or more statements without parameters.
  Error Exec(std::string_view sql);

  // Runs one statement with `values` bound to its placeholders in order.
  Error Exec(std::string_view sql, std::vector<store::Value> values);

  // Inserts a row of R's table holding the record's fields that are not empty, zero or false;
  // the other columns get their declared default or NULL.
  template <records::Record R>
  Error Insert(const R& record) {
    const store::TableInfo& info = store::TableInfoOf<R>();
    std::string columns;
    std::string placeholders;
    std::vector<store::Value> values;
    size_t field = 0;
    records::ForEachField(record, [&](const auto&, const auto& value) {
      const size_t index = field++;
      if constexpr (store::Scannable<std::remove_cvref_t<decltype(value)>>) {
        using store::ToValue;
        if (info.columns[index].empty() || store::IsZero(value)) return;
        columns += (columns.empty() ? "" : ", ") + info.columns[index];
        placeholders += placeholders.empty() ? "?" : ", ?";
        values.push_back(ToValue(value));
      }
    });
    return Exec("INSERT INTO " + info.table + " (" + columns + ") VALUES (" + placeholders + ")", std::move(values));
  }

  // Every row of a query, each column as text; NULL shows as "<NULL>".
  Result<std::vector<std::vector<std::string>>> Rows(std::string_view sql);

  // The first column of the first row, as Rows shows it; empty when there is no row.
  std::string Scalar(std::string_view sql);

 private:
  explicit AgentCoreDB(sqlite3* db) : db_(db) {}
  sqlite3* db_ = nullptr;
};

}  // namespace kestrane::testing
