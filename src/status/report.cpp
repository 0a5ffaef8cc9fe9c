/*
 * Renders a Snapshot and a RunCheck in three forms: a table, one package in full, or one JSON
 * document. Header is shared by the table and the package view. Every text from the database
 * passes through OneLine or Block before it is printed, and table cells are also cut to
 * kCellWidth. Cells in a row's unreadable map are shown through Cell by their stored text instead
 * of the record's value. Installation variables go through Variables, which masks the values of
 * keys that SecretKey matches, before any form shows them.
 */
#include "status/report.h"

#include <algorithm>
#include <array>
#include <nlohmann/json.hpp>
#include <vector>

#include "common/civil/civil.h"
#include "common/json/encode.h"
#include "common/records/json.h"
#include "common/text/text.h"
#include "profiles/profile.h"
#include "status/printable.h"
#include "store/run_status.h"

namespace kestrane::status {
namespace {

using Json = nlohmann::ordered_json;
using Package = store::PackageInstallationStatus;
using Profile = store::ProfileInstallationStatuses;

// The widest a table cell gets; the whole text is for --package.
constexpr std::size_t kCellWidth = 40;
// ReadRows files the variables' stored text under this column name when the cell does not read.
constexpr std::string_view kVariablesColumn = "installation_variables";
// Header lists at most this many other versions: the last ones in stored order.
constexpr std::size_t kOtherVersionsShown = 5;

// "2026-12-14 04:25:34" in UTC, or empty for the zero time (never written).
std::string TableTime(clock::Time time) {
  // A zero time leaves the cell empty, and PackageDetail then leaves out the time line.
  if (time == clock::Time{}) return {};
  std::string out;
  civil::AppendDateTime(out, civil::Split(time), '-', ' ', ':');
  return out;
}

// RFC 3339 in UTC with the fraction that there is, or null for the zero time.
Json JsonTime(clock::Time time) {
  if (time == clock::Time{}) return nullptr;
  const civil::Fields f = civil::Split(time);
  std::string out;
  civil::AppendDateTime(out, f, '-', 'T', ':');
  civil::AppendFraction(out, static_cast<std::uint64_t>(f.nanos), 9);
  return out + "Z";
}

// A cell of `row` as text: the stored text of one that did not read, else `value`.
template <class R>
std::string Cell(const Row<R>& row, std::string_view column, std::string value) {
  // When a cell did not read, the record field keeps its default, so the stored text is shown
  // instead of that default.
  const auto it = row.unreadable.find(std::string(column));
  return it == row.unreadable.end() ? std::move(value) : it->second;
}

// A JSON value with the values of secret-looking keys, at any depth, replaced by "***".
void MaskSecrets(Json& value) {
  if (value.is_array()) {
    for (Json& element : value) MaskSecrets(element);
  } else if (value.is_object()) {
    for (auto& [key, member] : value.items()) {
      // A matching key's whole value is replaced, even an object or an array, so nothing under it
      // is walked or shown.
      if (SecretKey(key)) member = "***";
      else MaskSecrets(member);
    }
  }
}

// The installation variables as a JSON object, secrets masked. Bytes that are a JSON object in
// a column that the agent core declared otherwise, or values that are not texts, still show;
// bytes that are no JSON object do not, since nothing in them could be masked.
std::optional<Json> Variables(const Row<Package>& row) {
  Json object = Json::object();
  const auto it = row.unreadable.find(std::string(kVariablesColumn));
  // If the cell read, the record's map is copied key by key. Otherwise the stored bytes are parsed
  // with ParseFirstValue and kept only when the result is an object.
  if (it == row.unreadable.end()) {
    for (const auto& [key, value] : row.record.InstallationVariables) object[key] = value;
  } else {
    Result<records::Json> parsed = records::ParseFirstValue(it->second);
    if (!parsed.ok() || !parsed->is_object()) return std::nullopt;
    object = Json(*parsed);
  }
  MaskSecrets(object);
  return object;
}

std::string UnreadableVariables(const Row<Package>& row) {
  const auto it = row.unreadable.find(std::string(kVariablesColumn));
  // Only the byte count of the stored text is given, never its content.
  return Sprintf("(not a JSON object: %d bytes, not shown)", it == row.unreadable.end() ? 0 : it->second.size());
}

// The cells that did not read, the installation variables described rather than shown.
Json UnreadableJson(const std::map<std::string, std::string>& unreadable, bool package) {
  Json out = Json::object();
  for (const auto& [column, text] : unreadable) {
    // For a package row, the variables' stored text is described rather than copied, since nothing
    // in it was masked.
    out[column] = package && column == kVariablesColumn ? "(not a JSON object, not shown)" : text;
  }
  return out;
}

// The packages a profile patches, in the order it names them.
std::vector<std::string> ProfilePackages(const Profile& profile) {
  std::vector<std::string> names;
  // A profile whose details do not parse lists no packages; the report does not fail.
  Result<profiles::Profile> parsed = profiles::ParseProfile(profile.ProfileDetails);
  if (!parsed.ok()) return names;
  for (const profiles::Delta& delta : parsed->Deltas) {
    // A package patched by several deltas is listed once, where it is first named.
    if (std::find(names.begin(), names.end(), delta.PackageName) == names.end()) names.push_back(delta.PackageName);
  }
  return names;
}

std::string Joined(const std::vector<std::string>& parts) {
  std::string out;
  for (const std::string& part : parts) out += (out.empty() ? "" : ", ") + part;
  return out;
}

// Aligned columns, a marker column first ("!" for failed rows). Cells are escaped and cut.
class Table {
 public:
  // The header is the first row. It is never marked failed and is not escaped, and its cell count
  // sets the number of columns.
  explicit Table(std::vector<std::string> header) { rows_.push_back({false, std::move(header)}); }

  void Add(bool failed, std::vector<std::string> cells) {
    // Escaping comes before cutting, so the cut counts the columns of the escaped text: a line
    // feed counts as the two characters of \n.
    for (std::string& cell : cells) cell = Cut(OneLine(cell), kCellWidth);
    rows_.push_back({failed, std::move(cells)});
  }

  void AppendTo(std::string& out) const {
    std::vector<std::size_t> widths(rows_.front().cells.size());
    for (const auto& row : rows_) {
      for (std::size_t i = 0; i < row.cells.size(); ++i) widths[i] = std::max(widths[i], Width(row.cells[i]));
    }
    for (const auto& row : rows_) {
      std::string line = row.failed ? "! " : "  ";
      for (std::size_t i = 0; i < row.cells.size(); ++i) {
        line += row.cells[i];
        // Every cell but the last is padded to its column width plus two blanks. With widths 7 and
        // 4, the row a, b becomes "  a", then eight blanks, then "b".
        if (i + 1 < row.cells.size()) line.append(widths[i] - Width(row.cells[i]) + 2, ' ');
      }
      while (!line.empty() && line.back() == ' ') line.pop_back();
      out += line + "\n";
    }
  }

 private:
  struct Line {
    bool failed;
    std::vector<std::string> cells;
  };
  std::vector<Line> rows_;
};

std::string ManifestLine(const Snapshot& snapshot) {
  // An empty version means the database records none, and TableText then stops after the header.
  if (snapshot.version.empty()) return "Manifest version: none recorded\n";
  std::string line = "Manifest version: " + OneLine(snapshot.version);
  // This case means the version is named only by package or profile rows.
  if (!snapshot.manifest) return line + " (no installation row)\n";
  const auto& row = *snapshot.manifest;
  const std::string status = Cell(row, "status", row.record.Status.Text());
  // The comparison is on the shown text, which is the stored text when the cell did not read.
  line += status == store::kInProgress ? " (in progress)" : " (not in progress; status " + OneLine(status) + ")";
  line += "\n";
  if (!row.record.TransactionID.empty()) line += "Transaction: " + OneLine(row.record.TransactionID) + "\n";
  return line;
}

std::string RunLine(const RunCheck& run) {
  // An empty running means the check could not tell; the reason is printed escaped.
  if (!run.running) return "Run: unknown (" + OneLine(run.unknownBecause) + ")\n";
  return *run.running ? "Run: in progress now (the instance lock is held)\n" : "Run: none in progress\n";
}

std::string RunFlagLine(const Snapshot& snapshot) {
  if (!snapshot.runFlag) return "Run flag: none (no \"Kestrane\" row)\n";
  const auto& row = *snapshot.runFlag;
  const std::int64_t value = row.record.InProgress;
  std::string text = Cell(row, "in_progress", Sprintf("%d", value));
  // The meaning is added only when the cell read as a number. Otherwise the value is the record's
  // default, and the stored text is shown alone.
  if (!row.unreadable.contains("in_progress")) {
    if (value == store::kRunChangingCoreFiles) text += " (a run is changing the agent core's files)";
    else if (value == store::kRunComplete) text += " (the last run has finished)";
  }
  return "Run flag: " + OneLine(text) + "\n";
}

std::string Header(const Snapshot& snapshot, const RunCheck& run) {
  std::string out = "Status database: " + OneLine(snapshot.database) + "\n" + ManifestLine(snapshot) + RunLine(run) +
                    RunFlagLine(snapshot);
  std::vector<std::string> others;
  for (const std::string& version : snapshot.versions) {
    // The shown version is left out, and the others are escaped and cut like table cells.
    if (version != snapshot.version) others.push_back(Cut(OneLine(version), kCellWidth));
  }
  // The latest few; --json lists them all.
  if (others.size() > kOtherVersionsShown) {
    // With 8 other versions, earlier is 3: the first three are dropped, and the line reads "3
    // earlier" followed by the last five.
    const std::size_t earlier = others.size() - kOtherVersionsShown;
    others.erase(others.begin(), others.begin() + static_cast<std::ptrdiff_t>(earlier));
    others.insert(others.begin(), Sprintf("%d earlier", earlier));
  }
  if (!others.empty()) out += "Other manifest versions: " + Joined(others) + "\n";
  return out;
}

std::string PackageStatus(const Row<Package>& row) { return Cell(row, "status", row.record.Status.Text()); }

void AppendPackages(const Snapshot& snapshot, std::string& out) {
  if (snapshot.packages.empty()) {
    out += "No package rows for this version.\n";
    return;
  }
  Table table({"PACKAGE", "TYPE", "VERSION", "OPERATION", "STATUS", "ERROR CODE", "SUB ERROR CODE", "TIME (UTC)"});
  for (const auto& row : snapshot.packages) {
    const Package& p = row.record;
    // The marker goes by the record's status, while the STATUS cell shows the stored text when the
    // cell did not read.
    table.Add(FailedPackageStatus(p.Status.Text()),
              {p.Name, p.Type, p.Version, p.Operation, PackageStatus(row), p.ErrorCode, p.SubErrorCode,
               Cell(row, "timestamp_utc", TableTime(p.TimestampUTC))});
  }
  table.AppendTo(out);
}

void AppendProfiles(const Snapshot& snapshot, std::string& out) {
  if (snapshot.profiles.empty()) return;
  Table table({"PROFILE", "PACKAGE", "STATUS", "TIME (UTC)"});
  for (const auto& row : snapshot.profiles) {
    const Profile& p = row.record;
    table.Add(FailedProfileStatus(p.Status),
              {p.ProfileID, Joined(ProfilePackages(p)), p.Status, Cell(row, "timestamp_utc", TableTime(p.TimestampUTC))});
  }
  out += "\n";
  table.AppendTo(out);
}

// A multi-line text under its heading, each line indented.
void AppendBlock(std::string& out, std::string_view heading, std::string_view text) {
  out += "  " + std::string(heading) + ":\n";
  std::string body = Block(text);
  // One trailing line break is dropped so that the block does not end in an empty indented line.
  if (!body.empty() && body.back() == '\n') body.pop_back();
  std::size_t start = 0;
  // The <= bound prints the last line, and an empty body still prints one empty indented line;
  // "a\nb" gives two lines, "a" and "b".
  while (start <= body.size()) {
    // find returns npos on the last line, and min turns that into the end of the body.
    const std::size_t end = std::min(body.find('\n', start), body.size());
    out += "    " + body.substr(start, end - start) + "\n";
    start = end + 1;
  }
}

Json PackageJson(const Row<Package>& row) {
  const Package& p = row.record;
  const std::optional<Json> variables = Variables(row);
  // Texts go in as stored, with no OneLine escaping. installationVariables is null when the stored
  // variables are no JSON object, and failed follows the record's status, like the table marker.
  return Json{{"name", p.Name},
              {"type", p.Type},
              {"version", p.Version},
              {"operation", p.Operation},
              {"status", PackageStatus(row)},
              {"failed", FailedPackageStatus(p.Status.Text())},
              {"errorCode", p.ErrorCode},
              {"subErrorCode", p.SubErrorCode},
              {"time", JsonTime(p.TimestampUTC)},
              {"errorText", p.StackTrace},
              {"installationVariables", variables ? *variables : Json(nullptr)},
              {"installerLogs", p.InstallerLogs},
              {"unreadable", UnreadableJson(row.unreadable, true)}};
}

Json ProfileJson(const Row<Profile>& row) {
  const Profile& p = row.record;
  return Json{{"id", p.ProfileID},
              {"packages", ProfilePackages(p)},
              {"status", p.Status},
              {"failed", FailedProfileStatus(p.Status)},
              {"errorCode", p.ErrorCode},
              {"subErrorCode", p.SubErrorCode},
              {"time", JsonTime(p.TimestampUTC)},
              {"errorText", p.StackTrace},
              {"unreadable", UnreadableJson(row.unreadable, false)}};
}

Json ManifestJson(const Snapshot& snapshot) {
  if (snapshot.version.empty()) return nullptr;
  // A version named only by package or profile rows gets this shape, with empty texts and
  // inProgress false.
  Json manifest = {{"version", snapshot.version}, {"status", ""}, {"inProgress", false}, {"transactionId", ""},
                   {"messageId", ""}, {"manifestType", ""}};
  if (!snapshot.manifest) return manifest;
  const auto& row = *snapshot.manifest;
  manifest["status"] = Cell(row, "status", row.record.Status.Text());
  // inProgress compares the record's status, while status holds the stored text when the cell did
  // not read.
  manifest["inProgress"] = row.record.Status == store::kInProgress;
  manifest["transactionId"] = row.record.TransactionID;
  manifest["messageId"] = row.record.MessageID;
  manifest["manifestType"] = row.record.ManifestTypeVersion;
  return manifest;
}

}  // namespace

bool SecretKey(std::string_view key) {
  static constexpr std::array<std::string_view, 9> kHints = {"password", "passwd", "pwd", "passphrase", "secret",
                                                             "token",    "key",    "credential", "auth"};
  // Matching is on substrings of the lowered name, so "ApiKey" and "AUTH_HEADER" are masked, as is
  // any name that merely contains "key".
  const std::string lower = text::ToLower(key);
  return std::any_of(kHints.begin(), kHints.end(), [&](std::string_view hint) { return lower.find(hint) != std::string::npos; });
}

std::string TableText(const Snapshot& snapshot, const RunCheck& run) {
  std::string out = Header(snapshot, run);
  if (snapshot.version.empty()) return out;
  out += "\n";
  AppendPackages(snapshot, out);
  AppendProfiles(snapshot, out);
  if (Failed(snapshot)) out += "\n! marks a failure; Status --package NAME shows a package in full.\n";
  return out;
}

std::string PackageText(const Snapshot& snapshot, const RunCheck& run, const Row<Package>& package) {
  return Header(snapshot, run) + "\nPackage " + OneLine(package.record.Name) + "\n" + PackageDetail(package);
}

std::string PackageDetail(const Row<Package>& row) {
  const Package& p = row.record;
  std::string out;
  const auto line = [&](std::string_view key, const std::string& value) {
    out += "  " + std::string(key) + ": " + OneLine(value) + "\n";
  };
  line("type", p.Type);
  line("version", p.Version);
  line("operation", p.Operation);
  // A failed package is flagged in the status line itself rather than by a marker.
  line("status", PackageStatus(row) + (FailedPackageStatus(p.Status.Text()) ? " (failed)" : ""));
  line("error code", p.ErrorCode);
  line("sub error code", p.SubErrorCode);
  const std::string time = Cell(row, "timestamp_utc", TableTime(p.TimestampUTC));
  // A stored time that did not read is shown as it is, without " UTC".
  if (!time.empty()) line("time", time + (row.unreadable.contains("timestamp_utc") ? "" : " UTC"));
  if (!p.InstallerPath.empty()) line("installer path", p.InstallerPath);
  for (const auto& [column, text] : row.unreadable) {
    // Status and time are already shown above, and the variables are described below, so each of
    // the other unread cells gets a line of its own.
    if (column != "status" && column != "timestamp_utc" && column != kVariablesColumn) line(column, text);
  }
  if (!p.StackTrace.empty()) AppendBlock(out, "error text", p.StackTrace);
  if (const std::optional<Json> variables = Variables(row)) {
    // An empty object gives no block, and a value that is no object gives the byte-count line
    // instead.
    if (!variables->empty()) AppendBlock(out, "installation variables", json::EncodeIndented(*variables, "  "));
  } else {
    line("installation variables", UnreadableVariables(row));
  }
  if (!p.InstallerLogs.empty()) AppendBlock(out, "installer logs", p.InstallerLogs);
  return out;
}

std::string JsonText(const Snapshot& snapshot, const RunCheck& run, std::string_view package) {
  Json packages = Json::array();
  for (const auto& row : snapshot.packages) {
    // The filter is an exact name match; profiles are listed in full either way.
    if (package.empty() || row.record.Name == package) packages.push_back(PackageJson(row));
  }
  Json profiles = Json::array();
  for (const auto& row : snapshot.profiles) profiles.push_back(ProfileJson(row));
  Json runFlag = nullptr;
  // runFlag is null both when the program's row is missing and when its in_progress cell did not
  // read.
  if (snapshot.runFlag && !snapshot.runFlag->unreadable.contains("in_progress")) runFlag = snapshot.runFlag->record.InProgress;
  // runInProgress is null when the check could not tell. versions lists every version, unlike the
  // table's header.
  const Json document = {{"database", snapshot.database},
                         {"runInProgress", run.running ? Json(*run.running) : Json(nullptr)},
                         {"runFlag", runFlag},
                         {"versions", snapshot.versions},
                         {"manifest", ManifestJson(snapshot)},
                         {"failed", Failed(snapshot)},
                         {"packages", packages},
                         {"profiles", profiles}};
  return json::EncodeIndented(document, "  ");
}

}  // namespace kestrane::status
