// The three forms of a snapshot, with what a row should not hold: control characters, invalid
// UTF-8, texts of a megabyte, secrets among the installation variables, cells that do not read.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sstream>

#include "status/printable.h"
#include "status/report.h"

namespace kestrane::status {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using Package = Row<store::PackageInstallationStatus>;

constexpr std::int64_t kSample = 1797225685;  // 2026-12-14 05:21:25 UTC

// kNasty mixes a line feed, an escape sequence and bytes that are not valid UTF-8. kNastyShown is
// the one-line form the table must print, with each of those bytes turned into a backslash escape
// so the row stays on one line.
const std::string kNasty = "evil\n\x1b[2Jname\xff\xfe";
const std::string kNastyShown = "evil\\n\\x1b[2Jname\\xff\\xfe";

// Every field except name and status is fixed and the time is kSample, so each test changes only
// the fields it checks.
Package MakePackage(std::string name, std::string status) {
  Package row;
  row.record.ManifestVersion = "1.0";
  row.record.Name = std::move(name);
  row.record.Type = "tool";
  row.record.Version = "3.1.0";
  row.record.Operation = "install";
  row.record.Status = std::move(status);
  row.record.TimestampUTC = clock::Time{} + std::chrono::seconds(kSample);
  return row;
}

Snapshot MakeSnapshot() {
  Snapshot snapshot;
  snapshot.database = "/opt/Ovandrelith/db/agent_packages_status.db";
  snapshot.versions = {"0.9", "1.0"};
  snapshot.version = "1.0";
  snapshot.manifest.emplace();
  snapshot.manifest->record.Version = "1.0";
  snapshot.manifest->record.Status = "INPROGRESS";
  snapshot.manifest->record.TransactionID = "tx-1";
  snapshot.packages.push_back(MakePackage("monitor", "INSTALL_SUCCESS"));
  Package failed = MakePackage(kNasty, "INSTALL_FAILURE");
  failed.record.ErrorCode = std::string(1 << 20, 'E');  // a megabyte
  failed.record.StackTrace = "first line\nsecond line\x07";
  // The failed row gets the zero time point, which the JSON form must write as null rather than as
  // a date.
  failed.record.TimestampUTC = clock::Time{};
  snapshot.packages.push_back(std::move(failed));
  Row<store::ProfileInstallationStatuses> profile;
  profile.record.ProfileID = "p-1";
  profile.record.Status = "SUCCESS";
  // ProfileDetails is JSON text. The renderers take the packageName of each configuration, which
  // shows as "monitor, backup" in the table and as an array in JSON.
  profile.record.ProfileDetails = R"({"configurations": [{"packageName": "monitor"}, {"packageName": "backup"}]})";
  snapshot.profiles.push_back(profile);
  snapshot.runFlag.emplace();
  snapshot.runFlag->record = {"Kestrane", 1};
  return snapshot;
}

// As std::getline behaves, a last line without a line feed is still kept, and a trailing line feed
// adds no empty line.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Every byte a terminal would act on, other than the line feed.
bool HasControls(const std::string& text) {
  return std::any_of(text.begin(), text.end(), [](char c) {
    // The cast to unsigned stops bytes at or above 0x80 from reading as negative chars. Those
    // bytes belong to UTF-8 and are judged by the escaping tests instead.
    const auto byte = static_cast<unsigned char>(c);
    return (byte < 0x20 && c != '\n') || byte == 0x7f;
  });
}

// The table must stay printable and small even with a megabyte cell: the error code is cut to end
// in "...", and in every package row the status starts at the same offset as STATUS in the header.
TEST(TableTextTest, OneLinePerRowAlignedWithFailuresMarkedAndTextsEscaped) {
  // The second argument is the lock state. false prints "none in progress", true prints "in
  // progress now", and an empty optional prints "unknown" with the text as the reason.
  const std::string text = TableText(MakeSnapshot(), {false, ""});
  EXPECT_FALSE(HasControls(text)) << text;
  EXPECT_LT(text.size(), 4000u) << "the megabyte is cut";
  EXPECT_THAT(text, HasSubstr("Manifest version: 1.0 (in progress)\nTransaction: tx-1\n"));
  EXPECT_THAT(text, HasSubstr("Run: none in progress\nRun flag: 1 (the last run has finished)\n"));
  EXPECT_THAT(text, HasSubstr("Other manifest versions: 0.9\n"));

  const std::vector<std::string> lines = Lines(text);
  // The lambda returns the first line with that prefix, or an empty string when none matches. The
  // failed row is checked with ASSERT right after, so a missing row stops the test before its
  // offsets are compared.
  const auto line = [&](std::string_view start) {
    for (const std::string& l : lines)
      if (l.starts_with(start)) return l;
    return std::string();
  };
  const std::string header = line("  PACKAGE");
  const std::string ok = line("  monitor");
  // A failed row starts with "! " in place of the two-space indent, and its name appears in
  // escaped form.
  const std::string failed = line("! " + kNastyShown);
  ASSERT_FALSE(failed.empty()) << text;
  for (const std::string& row : {ok, failed}) {
    // The alignment holds only if column widths are measured on the escaped name, which is longer
    // than its raw bytes.
    EXPECT_EQ(row.find(row == ok ? "INSTALL_SUCCESS" : "INSTALL_FAILURE"), header.find("STATUS")) << row;
  }
  EXPECT_THAT(ok, HasSubstr("2026-12-14 05:21:25"));
  EXPECT_THAT(failed, HasSubstr("EEE..."));
  // Profile rows list their packages comma-separated, drawn from the details JSON.
  EXPECT_THAT(text, HasSubstr("  p-1      monitor, backup  SUCCESS"));
  EXPECT_THAT(text, HasSubstr("! marks a failure"));
}

// Each wording of the header is covered: a manifest status other than INPROGRESS, a run flag of 2,
// an unknown lock state with its reason, a missing run-flag row, and a snapshot with no manifest,
// for which the package table is left out entirely.
TEST(TableTextTest, HeaderSaysWhatItKnowsAndWhatItCannot) {
  Snapshot snapshot = MakeSnapshot();
  snapshot.manifest->record.Status = "SUCCESS";
  // The run flag's value picks the sentence, so 2 reads differently from the 1 in the previous
  // test.
  snapshot.runFlag->record.InProgress = 2;
  std::string text = TableText(snapshot, {true, ""});
  EXPECT_THAT(text, HasSubstr("Manifest version: 1.0 (not in progress; status SUCCESS)"));
  EXPECT_THAT(text, HasSubstr("Run: in progress now (the instance lock is held)"));
  EXPECT_THAT(text, HasSubstr("Run flag: 2 (a run is changing the agent core's files)"));

  snapshot.runFlag.reset();
  text = TableText(snapshot, {std::nullopt, "cannot open /x/platform-kestrane.lock: Permission denied"});
  EXPECT_THAT(text, HasSubstr("Run: unknown (cannot open /x/platform-kestrane.lock: Permission denied)"));
  EXPECT_THAT(text, HasSubstr("Run flag: none (no \"Kestrane\" row)"));

  Snapshot empty;
  empty.database = "/db";
  text = TableText(empty, {false, ""});
  EXPECT_THAT(text, HasSubstr("Manifest version: none recorded\n"));
  EXPECT_THAT(text, Not(HasSubstr("PACKAGE")));
}

// Unlike the table, the detail view keeps whole texts: the megabyte error code appears uncut, and
// multi-line texts are indented four spaces per line, with only the controls other than the line
// feed escaped.
TEST(PackageDetailTest, TheWholeTextsAndTheVariablesWithSecretsMasked) {
  Package row = MakeSnapshot().packages[1];
  // Secret keys are matched whatever their case or separator style, and each of their values
  // becomes "***". installDir is not a secret key and stays shown.
  row.record.InstallationVariables = {{"installDir", "opt/tool"}, {"Password", "hunter2"}, {"API_KEY", "k-123"},
                                      {"authToken", "t-456"}, {"dbCredential", "c"}, {"passPhrase", "p"}};
  row.record.InstallerLogs = "step 1\nstep 2\n";
  const std::string text = PackageDetail(row);
  EXPECT_FALSE(HasControls(text)) << text;
  EXPECT_THAT(text, HasSubstr("  status: INSTALL_FAILURE (failed)\n"));
  EXPECT_THAT(text, HasSubstr("  error text:\n    first line\n    second line\\x07\n"));
  EXPECT_THAT(text, HasSubstr("\"installDir\": \"opt/tool\""));
  // The one-letter values are searched with their quotes, because the bare letters occur all
  // through the text.
  for (const char* secret : {"hunter2", "k-123", "t-456", "\"c\"", "\"p\""}) EXPECT_THAT(text, Not(HasSubstr(secret)));
  EXPECT_THAT(text, HasSubstr("\"Password\": \"***\""));
  EXPECT_THAT(text, HasSubstr("  installer logs:\n    step 1\n    step 2\n"));
  EXPECT_EQ(text.find(std::string(1 << 20, 'E')) != std::string::npos, true) << "the whole error code";

  // Nothing to show, nothing shown; variables that are no JSON object are not shown at all.
  Package plain = MakePackage("monitor", "INSTALL_SUCCESS");
  EXPECT_THAT(PackageDetail(plain), Not(HasSubstr("variables")));
  // unreadable maps a column name to the raw text of a cell that did not parse. For variables, the
  // view shows only the length, 16 bytes for the text set here, so none of it can leak. An
  // unreadable time is shown as its raw text.
  plain.unreadable["installation_variables"] = "password=hunter2";
  plain.unreadable["timestamp_utc"] = "yesterday";
  const std::string opaque = PackageDetail(plain);
  EXPECT_THAT(opaque, HasSubstr("  installation variables: (not a JSON object: 16 bytes, not shown)\n"));
  EXPECT_THAT(opaque, HasSubstr("  time: yesterday\n"));
  EXPECT_THAT(opaque, Not(HasSubstr("hunter2")));
  // A JSON object in a column of the wrong type still shows, masked.
  plain.unreadable["installation_variables"] = R"({"token": {"value": "t"}, "retries": 3})";
  EXPECT_THAT(PackageDetail(plain), HasSubstr("\"token\": \"***\""));
}

// The JSON form keeps raw texts and leaves escaping to the JSON writer, so control characters
// survive inside strings. Each invalid byte becomes the three-byte replacement character, as the
// expected name shows for the two bad bytes.
TEST(JsonTextTest, OneValidDocumentWhateverTheRowsHold) {
  Snapshot snapshot = MakeSnapshot();
  snapshot.packages[0].record.InstallationVariables = {{"secretKey", "s"}, {"dir", "opt\xff"}};
  // An unreadable status replaces the status field's value and is also listed under unreadable, so
  // a reader sees the raw cell either way.
  snapshot.packages[0].unreadable["status"] = "7";
  const std::string text = JsonText(snapshot, {true, ""});
  // The strict parser refuses invalid UTF-8 and control characters in strings.
  const nlohmann::ordered_json document = nlohmann::ordered_json::parse(text);
  std::vector<std::string> keys;
  for (const auto& [key, value] : document.items()) keys.push_back(key);
  // ordered_json keeps insertion order, so this checks the key order the writer emits, not just
  // which keys are present.
  EXPECT_THAT(keys, ::testing::ElementsAre("database", "runInProgress", "runFlag", "versions", "manifest", "failed",
                                           "packages", "profiles"));
  EXPECT_EQ(document["runInProgress"], true);
  EXPECT_EQ(document["runFlag"], 1);
  EXPECT_EQ(document["failed"], true);
  EXPECT_EQ(document["manifest"]["inProgress"], true);
  const auto& monitor = document["packages"][0];
  EXPECT_EQ(monitor["time"], "2026-12-14T05:21:25Z");
  EXPECT_EQ(monitor["installationVariables"]["secretKey"], "***");
  EXPECT_EQ(monitor["status"], "7");
  EXPECT_EQ(monitor["unreadable"]["status"], "7");
  const auto& failed = document["packages"][1];
  EXPECT_EQ(failed["name"], "evil\n\x1b[2Jname\xEF\xBF\xBD\xEF\xBF\xBD");
  // The zero time point is written as null.
  EXPECT_EQ(failed["time"], nullptr);
  EXPECT_EQ(failed["failed"], true);
  EXPECT_EQ(failed["errorText"], "first line\nsecond line\x07");
  EXPECT_EQ(document["profiles"][0]["packages"], nlohmann::ordered_json::array({"monitor", "backup"}));

  // The third argument keeps only the named package. An unknown lock state becomes null, and
  // "failed" still reflects the whole version.
  const nlohmann::ordered_json one = nlohmann::ordered_json::parse(JsonText(snapshot, {std::nullopt, "x"}, "monitor"));
  EXPECT_EQ(one["packages"].size(), 1u);
  EXPECT_EQ(one["runInProgress"], nullptr);
  EXPECT_EQ(one["failed"], true) << "the version's outcome, whichever package is shown";
}

// Case and separator style do not matter, and short forms such as pwd and a bare KEY count.
// Ordinary names and the empty key do not.
TEST(SecretKeyTest, NamesThatMayHoldASecret) {
  for (const char* key : {"password", "DB_PASSWD", "pwd", "PassPhrase", "clientSecret", "accessToken", "apiKey",
                          "KEY", "credentials", "Authorization", "oauth"})
    EXPECT_TRUE(SecretKey(key)) << key;
  for (const char* key : {"installDir", "version", "port", "path", ""}) EXPECT_FALSE(SecretKey(key)) << key;
}

TEST(PrintableTest, ControlsAndBrokenBytesAreEscapedLettersStay) {
  struct Case {
    std::string text, oneLine, block;
  } cases[] = {
      {"plain", "plain", "plain"},
      {"a\nb\tc\r", "a\\nb\\tc\\r", "a\nb\tc\\r"},
      {"\x1b[31mred\x7f", "\\x1b[31mred\\x7f", "\\x1b[31mred\\x7f"},
      {"caf\xc3\xa9 \xe6\x97\xa5", "caf\xc3\xa9 \xe6\x97\xa5", "caf\xc3\xa9 \xe6\x97\xa5"},
      {"cut\xe6\x97", "cut\\xe6\\x97", "cut\\xe6\\x97"},
      {"\xc2\x85next \xe2\x80\xaeright", "\\u0085next \\u202eright", "\\u0085next \\u202eright"},
      {std::string("nul\0byte", 8), "nul\\x00byte", "nul\\x00byte"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(OneLine(c.text), c.oneLine);
    EXPECT_EQ(Block(c.text), c.block);
  }
  // Cut counts characters, not bytes. Ten characters fit a limit of 10 untouched, and eleven
  // become seven plus "...", 10 in all.
  EXPECT_EQ(Cut("abcdefghij", 10), "abcdefghij");
  EXPECT_EQ(Cut("abcdefghijk", 10), "abcdefg...");
  // With a limit of 4, five three-byte characters become one character plus "...", and no
  // multi-byte sequence is split.
  EXPECT_EQ(Cut("\xe6\x97\xa5\xe6\x97\xa5\xe6\x97\xa5\xe6\x97\xa5\xe6\x97\xa5", 4), "\xe6\x97\xa5...");
  // The three-byte character takes one column, so the two characters measure 2.
  EXPECT_EQ(Width("\xe6\x97\xa5x"), 2u);
}

}  // namespace
}  // namespace kestrane::status
