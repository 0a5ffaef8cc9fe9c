/*
 * Renders the agent core database's status tables as aligned plain-text tables. Views fixes which
 * tables appear, their order and their default columns. StatusTables uses those columns, or asks
 * the database for every column of each table. It selects the rows in rowid order and passes each
 * cell through Cell, and AppendTable pads the columns to a common width. The text is returned only
 * when every table was read, because the first failing query ends the listing.
 */
#include "tools/agent-core-sim/status.h"

#include <algorithm>
#include <filesystem>
#include <vector>

#include "support/agent_core_db.h"

namespace kestrane::sim {

namespace {

struct TableView {
  std::string_view table;
  std::vector<std::string_view> columns;  // what a plain listing shows
};

// Built once on first use; the order of this list is the order in which the tables are printed.
const std::vector<TableView>& Views() {
  static const std::vector<TableView> views = {
      {"installation_statuses", {"version", "status", "transaction_id", "message_id", "manifest_type_version"}},
      {"package_installation_statuses",
       {"manifest_version", "name", "type", "operation", "status", "error_code", "sub_error_code",
        "timestamp_utc", "installation_variables"}},
      {"profile_installation_statuses",
       {"manifest_version", "profile_id", "status", "error_code", "sub_error_code", "timestamp_utc"}},
      {"kestrane_statuses", {"application_name", "in_progress"}},
  };
  return views;
}

constexpr std::size_t kCellLimit = 60;

// One line per cell: control characters become blanks; long cells are cut unless `whole`.
std::string Cell(std::string text, bool whole) {
  // Bytes below 0x20 and DEL become spaces; UTF-8 continuation and lead bytes are 0x80 or above
  // and stay.
  std::replace_if(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; }, ' ');
  // A longer cell keeps its first 57 characters plus "...", exactly 60 wide; a cell of exactly 60
  // is left as is.
  if (!whole && text.size() > kCellLimit) text = text.substr(0, kCellLimit - 3) + "...";
  return text;
}

void AppendTable(std::string& out, std::string_view name, const std::vector<std::string>& header,
                 const std::vector<std::vector<std::string>>& rows) {
  std::vector<std::size_t> widths(header.size());
  for (std::size_t i = 0; i < header.size(); ++i) {
    widths[i] = header[i].size();
    // A column is as wide as its longest header or cell; each row has one cell per header column
    // because the SELECT names exactly those columns.
    for (const auto& row : rows) widths[i] = std::max(widths[i], row[i].size());
  }
  auto appendRow = [&](const std::vector<std::string>& row) {
    std::string line;
    for (std::size_t i = 0; i < row.size(); ++i) {
      line += row[i];
      // Two spaces separate columns and the last cell gets no padding: with a first-column width
      // of 7, "abc" is followed by 6 spaces and "version" by 2.
      if (i + 1 < row.size()) line += std::string(widths[i] - row[i].size() + 2, ' ');
    }
    out += line + "\n";
  };
  out += std::string(name) + "\n";
  appendRow(header);
  for (const auto& row : rows) appendRow(row);
  // The blank line after the count keeps consecutive tables apart.
  out += Sprintf("(%d %s)\n\n", rows.size(), rows.size() == 1 ? "row" : "rows");
}

// An identifier as SQL text, whatever the database calls its columns.
std::string QuotedName(std::string_view name) {
  std::string out = "\"";
  // Embedded double quotes are doubled, so a"b becomes "a""b".
  for (char c : name) out += c == '"' ? std::string("\"\"") : std::string(1, c);
  return out + "\"";
}

Result<std::vector<std::string>> AllColumns(testing::AgentCoreDB& db, std::string_view table) {
  // table_info returns one row per column, with the column name in the second field.
  Result<std::vector<std::vector<std::string>>> info = db.Rows("PRAGMA table_info(" + std::string(table) + ")");
  if (!info.ok()) return info.error();
  std::vector<std::string> names;
  for (const auto& row : *info) names.push_back(row.at(1));
  return names;
}

}  // namespace

Result<std::string> StatusTables(const AgentTree& tree, bool allColumns) {
  if (!std::filesystem::exists(tree.Database())) {
    return Errorf("no status database at %s: run init first", tree.Database().string());
  }
  Result<testing::AgentCoreDB> db = testing::AgentCoreDB::Open(tree.Database().string());
  if (!db.ok()) return Errorf("cannot open %s: %v", tree.Database().string(), db.error());
  std::string out;
  for (const TableView& view : Views()) {
    std::vector<std::string> header(view.columns.begin(), view.columns.end());
    if (allColumns) {
      Result<std::vector<std::string>> names = AllColumns(*db, view.table);
      if (!names.ok()) return names.error();
      // With allColumns the header comes from the database, so columns outside the default list
      // appear too.
      header = *names;
    }
    std::string select;
    for (const std::string& column : header) select += (select.empty() ? "" : ", ") + QuotedName(column);
    Result<std::vector<std::vector<std::string>>> rows =
        db->Rows("SELECT " + select + " FROM " + std::string(view.table) + " ORDER BY rowid");
    if (!rows.ok()) return Errorf("%s: %v", view.table, rows.error());
    for (auto& row : *rows) {
      // allColumns also serves as the whole flag, so the full listing never cuts cells.
      for (std::string& cell : row) cell = Cell(std::move(cell), allColumns);
    }
    AppendTable(out, view.table, header, *rows);
  }
  return out;
}

}  // namespace kestrane::sim
