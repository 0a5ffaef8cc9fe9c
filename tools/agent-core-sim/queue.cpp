/*
 * Parses package and profile descriptions into specs, then writes a queued manifest version into
 * the agent core's status database. ParsePackageSpec and ParseProfileSpec fill the specs that
 * EnqueueOptions carries. Enqueue opens the existing database and takes the write lock. It then
 * hands the options to InsertRows, which adds the installation row, one package row per spec and
 * one profile row per spec, in that order. Any failed insert rolls everything back. Warnings about
 * missing archives are appended to the caller's vector even when a later step rolls the
 * transaction back.
 */
#include "tools/agent-core-sim/queue.h"

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/clock/clock.h"
#include "common/records/json.h"
#include "store/records.h"
#include "support/agent_core_db.h"

namespace kestrane::sim {

namespace fs = std::filesystem;

namespace {

// "key=value,key=value" into pairs; an item without "=" is an error.
Result<std::vector<std::pair<std::string, std::string>>> SplitPairs(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> pairs;
  while (!text.empty()) {
    // Each pass takes the text up to the next comma; at npos, substr takes the rest, so the last
    // item needs no trailing comma.
    const std::size_t comma = text.find(',');
    const std::string_view item = text.substr(0, comma);
    const std::size_t equals = item.find('=');
    // Only the first '=' splits, so a value may hold more of them: "zip=a=b" gives key "zip" and
    // value "a=b"; an empty key as in "=x" passes here.
    if (equals == std::string_view::npos) return Errorf("%q is not key=value", item);
    pairs.emplace_back(item.substr(0, equals), item.substr(equals + 1));
    // A trailing comma leaves empty text and ends the loop, while ",," produces an empty item with
    // no '=' and fails.
    text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
  }
  return pairs;
}

// A random identifier shaped like a UUID, as the agent core's message identifiers are.
std::string RandomID() {
  // Zero-initialised, so bytes not filled by the read stay zero and the id is still well formed.
  unsigned char bytes[16] = {};
  const int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    if (::read(fd, bytes, sizeof(bytes)) != static_cast<ssize_t>(sizeof(bytes))) {
      // Fall through with what is there: uniqueness matters little to a stand-in.
    }
    ::close(fd);
  }
  std::string id;
  for (int i = 0; i < 16; ++i) {
    // Dashes before bytes 4, 6, 8 and 10 give the 8-4-4-4-12 grouping of 32 hex digits, 36
    // characters in all.
    if (i == 4 || i == 6 || i == 8 || i == 10) id += '-';
    static constexpr char kHex[] = "0123456789abcdef";
    id += kHex[bytes[i] >> 4];
    id += kHex[bytes[i] & 0xf];
  }
  return id;
}

Result<std::string> ReadProfile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return Errorf("cannot read profile %s", path);
  std::stringstream text;
  text << file.rdbuf();
  // The parse only rejects non-JSON; the raw file text is what gets stored, so the profile keeps
  // its formatting as written.
  Result<records::Json> parsed = records::ParseFirstValue(text.str());
  if (!parsed.ok()) return Errorf("profile %s is not JSON: %v", path, parsed.error());
  return text.str();
}

// Runs inside Enqueue's transaction and returns at the first failing insert, leaving the rollback
// to the caller.
Error InsertRows(testing::AgentCoreDB& db, const EnqueueOptions& options, std::vector<std::string>& warnings) {
  store::InstallationStatus installation;
  installation.Version = options.version;
  installation.Status = store::kInProgress;
  // Each empty ID gets its own fresh random value, so message and transaction IDs differ.
  installation.MessageID = options.messageID.empty() ? RandomID() : options.messageID;
  installation.TransactionID = options.transactionID.empty() ? RandomID() : options.transactionID;
  installation.ManifestTypeVersion = options.manifestType;
  installation.Originator = "agent-core-sim";
  installation.AgentTimestampUTC = clock::Now();
  if (Error err = db.Insert(installation)) return Errorf("installation row %s: %v", options.version, err);

  for (const PackageSpec& spec : options.packages) {
    std::error_code ec;
    // With an error code, absolute() does not throw; normalising removes "." and "..", so
    // "/dl/x/../agent.zip" is stored as "/dl/agent.zip".
    const fs::path zip = fs::absolute(spec.zip, ec).lexically_normal();
    // A missing archive only adds a warning; the row is still written with that path.
    if (!fs::is_regular_file(zip)) warnings.push_back(Sprintf("archive %s of package %s does not exist", zip.string(), spec.name));
    store::PackageInstallationStatus package;
    package.ManifestVersion = options.version;
    package.Name = spec.name;
    package.Type = spec.type;
    package.Status = spec.status;
    package.Version = spec.version;
    package.InstallerPath = zip.string();
    package.Operation = spec.operation;
    if (Error err = db.Insert(package)) return Errorf("package row %s: %v", spec.name, err);
  }

  for (const ProfileSpec& spec : options.profiles) {
    Result<std::string> details = ReadProfile(spec.file);
    if (!details.ok()) return details.error();
    store::ProfileInstallationStatuses profile;
    profile.ManifestVersion = options.version;
    profile.ProfileID = spec.id;
    profile.ProfileDetails = *details;
    // ProfileSpec has no operation field, so every profile row is queued as an install.
    profile.Operation = "install";
    if (Error err = db.Insert(profile)) return Errorf("profile row %s: %v", spec.id, err);
  }
  // nullptr is the success value of Error.
  return nullptr;
}

}  // namespace

Result<PackageSpec> ParsePackageSpec(std::string_view text) {
  Result<std::vector<std::pair<std::string, std::string>>> pairs = SplitPairs(text);
  if (!pairs.ok()) return Errorf("package %q: %v", text, pairs.error());
  PackageSpec spec;
  // A repeated key overwrites the earlier value, and keys not given keep PackageSpec's defaults.
  for (const auto& [key, value] : *pairs) {
    if (key == "name") spec.name = value;
    else if (key == "zip") spec.zip = value;
    else if (key == "type") spec.type = value;
    else if (key == "operation") spec.operation = value;
    else if (key == "version") spec.version = value;
    else if (key == "status") spec.status = value;
    else return Errorf("package %q: unknown key %q", text, key);
  }
  // Checked after all keys, so key order does not matter; an explicit "name=" with no value also
  // fails here.
  if (spec.name.empty() || spec.zip.empty()) return Errorf("package %q: name and zip are required", text);
  return spec;
}

Result<ProfileSpec> ParseProfileSpec(std::string_view text) {
  const std::size_t equals = text.find('=');
  // Rejects a missing '=', an empty ID as in "=f.json" and an empty file as in "p1="; a later '='
  // stays in the file path.
  if (equals == std::string_view::npos || equals == 0 || equals + 1 == text.size()) {
    return Errorf("profile %q is not ID=FILE", text);
  }
  return ProfileSpec{std::string(text.substr(0, equals)), std::string(text.substr(equals + 1))};
}

Error Enqueue(const AgentTree& tree, const EnqueueOptions& options, std::vector<std::string>& warnings) {
  if (options.version.empty()) return Errorf("a manifest version is required");
  // Checking existence first gives the init hint instead of whatever Open would report for a
  // missing file.
  if (!fs::exists(tree.Database())) return Errorf("no status database at %s: run init first", tree.Database().string());
  Result<testing::AgentCoreDB> db = testing::AgentCoreDB::Open(tree.Database().string());
  if (!db.ok()) return Errorf("cannot open %s: %v", tree.Database().string(), db.error());
  // BEGIN IMMEDIATE takes SQLite's write lock at once, so a concurrent writer fails here rather
  // than partway through the inserts.
  if (Error err = db->Exec("BEGIN IMMEDIATE")) return Errorf("cannot lock %s: %v", tree.Database().string(), err);
  if (Error err = InsertRows(*db, options, warnings)) {
    // The rollback's own error is dropped, so the insert error is what reaches the caller.
    db->Exec("ROLLBACK").Ignore();
    return err;
  }
  // A failing COMMIT is returned as the result.
  return db->Exec("COMMIT");
}

}  // namespace kestrane::sim
