// The database service through which the program reads and updates the status rows it shares
// with the agent core.
//
//   std::unique_ptr<store::Service> db = store::NewStatusDBService();
//   if (Error err = db->Init()) ...
//   std::vector<store::InstallationStatus> rows;
//   err = db->GetWhere(0, "status IN (?)", "INPROGRESS", &rows);
//   err = db->Close();
//
// Every value reaches SQLite as a bound parameter. Condition and order texts are spliced into
// the statement, so they must be the program's own constants, never text from a row, a
// manifest or any other outside source.
#pragma once

#include <algorithm>
#include <array>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "common/errors/error.h"
#include "common/fields/fields.h"
#include "store/columns.h"
#include "store/naming.h"
#include "store/statement.h"

struct sqlite3;

namespace kestrane::store {

struct Config {
  std::string DBName;  // the database file
};

constexpr auto FieldTable(const Config*) {
  return records::Table("Config", records::Field{"DBName", "DBName", &Config::DBName});
}

// The status database, below the agent root.
inline constexpr std::string_view kStatusDBName = "db/agent_packages_status.db";

// The status database of the agent tree at `agentRoot`.
std::string StatusDBPath(std::string_view agentRoot);

// How long a statement waits for a lock that another process holds before it reports the
// database as busy.
inline constexpr std::chrono::milliseconds kBusyTimeout{5000};

// One argument of a condition: one value for one "?", or a list whose elements each get their
// own placeholder ("status IN (?)" with three texts becomes "status IN (?, ?, ?)").
struct Argument {
  std::vector<Value> values;
  bool list = false;
};

template <class T>
Argument MakeArgument(const T& value) {
  if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    return Argument{{Value(std::string(std::string_view(value)))}};
  } else if constexpr (requires { value.begin(); value.end(); typename T::value_type; } &&
                       !std::is_same_v<T, std::string>) {
    Argument argument{{}, true};
    for (const auto& element : value) argument.values.push_back(MakeArgument(element).values.front());
    return argument;
  } else {
    return Argument{{ToValue(value)}};
  }
}

// Expands every "?" of `condition` for its argument and appends the values to bind to `bound`.
// An empty list becomes NULL, which matches nothing. Fails when the number of placeholders and
// of arguments differ.
Result<std::string> ExpandPlaceholders(std::string_view condition, std::span<const Argument> arguments,
                                       std::vector<Value>* bound);

// The table and column names of a record, derived once from its field table.
struct TableInfo {
  std::string table;
  std::vector<std::string> columns;  // one per field; empty for fields without a column
  std::vector<bool> keys;            // one per field: part of the primary key

  // The field whose column is `name` (letter case ignored), or -1.
  int FieldOf(std::string_view name) const;
};

template <records::Record R>
const TableInfo& TableInfoOf() {
  static const TableInfo info = [] {
    TableInfo result{TableName(records::RecordName<R>()), {}, {}};
    const auto primaryKey = PrimaryKey(static_cast<const R*>(nullptr));
    records::ForEachFieldOf<R>([&](const auto& field) {
      std::string column;
      if (field.column != records::kNoColumn) column = field.column.empty() ? ColumnName(field.name) : std::string(field.column);
      result.columns.push_back(std::move(column));
      result.keys.push_back(std::find(primaryKey.begin(), primaryKey.end(), field.name) != primaryKey.end());
    });
    return result;
  }();
  return info;
}

template <class T>
concept Scannable = requires(const Column& column, T& value) {
  { ScanColumn(column, value) } -> std::same_as<Error>;
};

// Reads the columns of `row` into the fields they belong to; `fieldColumns` gives the row's
// column index for every field, or -1.
template <records::Record R>
Error ScanRecord(const Row& row, std::span<const int> fieldColumns, R& record) {
  Error err;
  size_t field = 0;
  records::ForEachField(record, [&](const auto&, auto& value) {
    const int index = fieldColumns[field++];
    if constexpr (Scannable<std::remove_cvref_t<decltype(value)>>) {
      if (err || index < 0) return;
      const Column column = row.Column(index);
      if (Error failure = ScanColumn(column, value))
        err = Errorf("sql: Scan error on column index %d, name %q: %v", index, column.Name(), failure);
    }
  });
  return err;
}

// The database service.
class Service {
 public:
  virtual ~Service() = default;

  // Opens the connection, closing one that is open. Fails without a database name or when
  // SQLite cannot open the file (a missing file is created).
  virtual Error Init() = 0;

  // Closes the connection if there is one; afterwards the service holds none.
  virtual Error Close() = 0;

  // What a read asks for. `condition` and `order` are the program's own texts.
  struct Select {
    std::string_view table;
    std::string_view condition;  // empty: every row
    std::string_view order;      // empty: no order
    int limit = 0;               // 1 or more: at most that many rows
    std::span<const Argument> arguments;
  };
  // Runs the select with "*" as its columns and hands each row to `onRow`; an error from
  // `onRow` ends the read and is returned.
  virtual Error Query(const Select& select, const std::function<Error(const Row&)>& onRow) = 0;

  struct Assignment {
    std::string_view column;
    Value value;
  };
  // Updates the rows of `table` whose `key` columns hold the given values. No match is no
  // error. An empty key is refused: an update never touches every row.
  virtual Error Update(std::string_view table, std::span<const Assignment> set, std::span<const Assignment> key) = 0;

  // Runs `work` as one transaction: what it writes is committed together when it returns no
  // error, and rolled back otherwise or when the commit fails; the error is returned either
  // way. Many small writes in one transaction cost one flush to disk instead of one each.
  // A service without transactions just runs `work`.
  virtual Error InTransaction(const std::function<Error()>& work) { return work(); }

  // Replaces `*out` with the rows of R's table that satisfy `condition`, `argument` bound to
  // its "?" (a list fills one placeholder per element), at most `limit` rows when `limit` is 1
  // or more. On failure `*out` is left as it was.
  template <records::Record R, class A>
  Error GetWhere(int limit, std::string_view condition, const A& argument, std::vector<R>* out) {
    const std::array<Argument, 1> arguments{MakeArgument(argument)};
    return getRows(limit, {}, out, condition, arguments);
  }

  // As GetWhere, with any number of arguments bound in order and the rows sorted by `order`.
  template <records::Record R, class... A>
  Error GetWhereOrderByWithMultipleArgs(int limit, std::string_view order, std::vector<R>* out,
                                        std::string_view condition, const A&... arguments) {
    const std::array<Argument, sizeof...(A)> list{MakeArgument(arguments)...};
    return getRows(limit, order, out, condition, list);
  }

  // Updates the row whose primary key equals the record's key fields, writing every other field
  // that is not empty, zero or false, and the columns named in `alwaysWritten` whatever they
  // hold; the rest keep their stored values. No matching row is no error.
  template <records::Record R>
  Error Set(const R& record, std::span<const std::string_view> alwaysWritten = {}) {
    const TableInfo& info = TableInfoOf<R>();
    std::vector<Assignment> set;
    std::vector<Assignment> key;
    size_t field = 0;
    records::ForEachField(record, [&](const auto&, const auto& value) {
      const size_t index = field++;
      if (info.columns[index].empty()) return;
      if constexpr (Scannable<std::remove_cvref_t<decltype(value)>>) {
        if (info.keys[index]) key.push_back({info.columns[index], ToValue(value)});
        else if (!IsZero(value) || std::ranges::find(alwaysWritten, info.columns[index]) != alwaysWritten.end())
          set.push_back({info.columns[index], ToValue(value)});
      }
    });
    if (set.empty()) return nullptr;
    return Update(info.table, set, key);
  }

 private:
  template <records::Record R>
  Error getRows(int limit, std::string_view order, std::vector<R>* out, std::string_view condition,
                std::span<const Argument> arguments) {
    if (out == nullptr) return Errorf("no list to read %s into", records::RecordName<R>());
    const TableInfo& info = TableInfoOf<R>();
    std::vector<R> rows;
    std::vector<int> fieldColumns;
    Error err = Query(Select{info.table, condition, order, limit, arguments}, [&](const Row& row) -> Error {
      if (fieldColumns.empty()) {
        fieldColumns.assign(info.columns.size(), -1);
        for (int i = 0; i < row.ColumnCount(); ++i) {
          const int field = info.FieldOf(row.Column(i).Name());
          if (field >= 0) fieldColumns[static_cast<size_t>(field)] = i;
        }
      }
      R record{};
      if (Error failure = ScanRecord(row, fieldColumns, record)) return failure;
      rows.push_back(std::move(record));
      return nullptr;
    });
    if (err) return err;
    *out = std::move(rows);
    return nullptr;
  }
};

// How a service opens its database file.
enum class Access {
  kReadWrite,  // the program's own: creates a missing file, reads and writes
  // For looking only: a missing file is an error, nothing is ever written (no journal, no
  // pragma, no write lock), and a transaction is a deferred one that holds a shared lock, so
  // that its reads see one state of the database.
  kReadOnly,
};

// The SQLite implementation: one connection at a time, opened by Init, closed by Close.
// Init and Close are serialised by the service's mutex; statements on one instance come from
// one thread at a time. A busy time-out of zero reports another connection's lock at once.
class SqliteService final : public Service {
 public:
  explicit SqliteService(std::shared_ptr<const Config> config, std::chrono::milliseconds busyTimeout = kBusyTimeout,
                         Access access = Access::kReadWrite);
  ~SqliteService() override;

  Error Init() override;
  Error Close() override;
  Error Query(const Select& select, const std::function<Error(const Row&)>& onRow) override;
  Error Update(std::string_view table, std::span<const Assignment> set, std::span<const Assignment> key) override;
  Error InTransaction(const std::function<Error()>& work) override;

 private:
  Error closeLocked();
  Error exec(const char* sql);
  std::string configText() const;

  sqlite3* connection_ = nullptr;
  std::shared_ptr<const Config> config_;
  std::chrono::milliseconds busyTimeout_;
  Access access_;
  std::mutex mutex_;
};

// A new, unopened service for the status database of the agent tree at `agentRoot`.
std::unique_ptr<Service> newStatusDBServiceImpl(std::string_view agentRoot);

// A new, unopened service for the status database of this run's agent tree; null while
// nothing is bound, which every caller reports as a database it cannot reach. The program
// entry binds it to newStatusDBServiceImpl with the agent root (main/wiring.cpp).
inline std::function<std::unique_ptr<Service>()> NewStatusDBService = [] { return std::unique_ptr<Service>(); };

}  // namespace kestrane::store
