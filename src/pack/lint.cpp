/*
 * Checks a package folder against what the installer accepts. LintPackage first walks the folder
 * as build does, then reads the manifest twice: as raw JSON for the key checks, and decoded by the
 * installer's reader. LintSignature and a Linter add findings to one list, and the Linter's
 * Findings helper stamps each finding with the list and element it concerns. The findings are
 * finally stable-sorted into manifest order, so the findings at one place keep the order in which
 * the checks made them.
 */
#include "pack/lint.h"

#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <string_view>
#include <type_traits>

#include "common/jsonpatch/patch.h"
#include "common/records/json.h"
#include "common/text/text.h"
#include "engine/package_signature.h"
#include "engine/processing.h"
#include "engine/validator.h"
#include "files/file_checksum.h"
#include "files/path.h"
#include "files/read_file.h"
#include "common/json/json.h"
#include "model/manifest.h"
#include "operators/known_actions.h"
#include "pack/build.h"
#include "pack/package.h"

namespace kestrane::pack {
namespace {

using records::Json;
using model::Operation;
using model::PackageManifest;

// The manifest format that makes every Configuration operation a JSON patch.
constexpr std::string_view kPatchManifestVersion = "2.0";

// The actions the installer knows, by operation type.
const std::map<std::string, std::vector<std::string>, std::less<>> kActions = [] {
  // Built once during static initialization from the operator table. std::less<> allows lookups
  // with any string-like key.
  std::map<std::string, std::vector<std::string>, std::less<>> actions;
  for (const operators::TypeActions& known : operators::kOperationTypes) {
    actions[std::string(known.type)].assign(known.actions.begin(), known.actions.end());
  }
  return actions;
}();

std::string Lower(std::string_view text) {
  std::string out(text);
  // Each byte goes through unsigned char, so bytes above 127 never reach std::tolower as negative
  // values.
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// The edit distance of two texts, letter case ignored.
std::size_t Distance(std::string_view a, std::string_view b) {
  // Only one row of the Levenshtein table is kept; `diagonal` saves the previous row's value at
  // j-1 before it is overwritten. For example, "interval" against "Intervall" gives 1.
  const std::string x = Lower(a), y = Lower(b);
  std::vector<std::size_t> row(y.size() + 1);
  for (std::size_t j = 0; j <= y.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= x.size(); ++i) {
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= y.size(); ++j) {
      const std::size_t above = row[j];
      // The three choices are deletion, insertion, and a substitution that costs nothing when the
      // letters match.
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (x[i - 1] == y[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[y.size()];
}

// Collects findings at a place of the manifest.
class Findings {
 public:
  // Holds a reference to the caller's list, which must outlive this object. Findings start at the
  // manifest itself: no list, index -1.
  explicit Findings(std::vector<Finding>& out) : out_(out) {}

  // Where the next findings are: an element of a top-level list, or the manifest itself.
  void At(std::string list, int index) {
    list_ = std::move(list);
    index_ = index;
  }

  template <class... Args>
  void Add(Severity severity, std::string_view check, std::string key, std::string_view format, const Args&... args) {
    // Every finding takes the place last set by At, so callers set that place before each element
    // and reset it afterwards.
    out_.push_back({severity, std::string(check), list_, index_, std::move(key), Sprintf(format, args...)});
  }

 private:
  std::vector<Finding>& out_;
  std::string list_;
  int index_ = -1;
};

// Gives the element type of a std::vector and void for anything else. CheckKeys uses it to tell
// lists of records from other members.
template <class T>
struct ElementOf {
  using type = void;
};
template <class T, class A>
struct ElementOf<std::vector<T, A>> {
  using type = T;
};

// Reports the keys of `object` that no field of R reads, with the nearest key R knows, and
// descends into the records R holds. `prefix` leads the keys' names ("webFunction.").
template <class R>
void CheckKeys(const Json& object, Findings& findings, const std::string& prefix,
               const std::function<void(const std::string&, std::size_t, const Json&)>& enterList = nullptr) {
  if (!object.is_object()) return;
  for (auto it = object.begin(); it != object.end(); ++it) {
    const std::string& key = it.key();
    bool known = false;
    std::string nearest;
    std::size_t nearestDistance = std::string::npos;
    records::ForEachFieldOf<R>([&](const auto& field) {
      if (const std::size_t d = Distance(key, field.json); d < nearestDistance) {
        nearestDistance = d;
        nearest = field.json;
      }
      // The reader's rule: the exact key first, else the key ignoring letter case.
      if (known || !text::EqualFold(field.json, key)) return;
      known = true;
      // A case variant that sits beside the exact key is counted as known but not descended into,
      // because the reader takes the exact key.
      if (field.json != key && object.contains(std::string(field.json))) return;
      using Member = typename std::decay_t<decltype(field)>::member_type;
      using Element = typename ElementOf<Member>::type;
      if constexpr (records::Record<Member>) {
        CheckKeys<Member>(it.value(), findings, prefix + key + ".");
      } else if constexpr (!std::is_void_v<Element>) {
        if constexpr (records::Record<Element>) {
          if (!it.value().is_array()) return;
          for (std::size_t i = 0; i < it.value().size(); ++i) {
            // Only the top-level call passes `enterList`, so elements of top-level lists go to the
            // caller. Deeper lists recurse here with the prefix "<key>[i].".
            if (enterList) {
              enterList(key, i, it.value()[i]);
            } else {
              CheckKeys<Element>(it.value()[i], findings, Sprintf("%s%s[%d].", prefix, key, i));
            }
          }
        }
      }
    });
    if (known) continue;
    // A near miss is almost certainly the author's spelling of a key the installer reads, whose
    // value is now lost; anything farther may be a note the author keeps in the manifest.
    if (nearestDistance <= std::max<std::size_t>(2, key.size() / 4)) {
      findings.Add(Severity::kError, "unknown-key", prefix + key, "unknown key %q is ignored; did you mean %q?", key,
                   nearest);
    } else {
      findings.Add(Severity::kWarning, "unknown-key", prefix + key, "unknown key %q is ignored", key);
    }
  }
}

// Where an exact name is wanted, one that matches only ignoring letter case.
std::string CaseVariant(std::string_view name, const std::vector<std::string>& known) {
  // Returns the first known name that equals `name` ignoring case but not exactly; empty when
  // `name` is exact or has no such match.
  for (const std::string& k : known) {
    if (k != name && text::EqualFold(k, name)) return k;
  }
  return {};
}

bool Contains(const std::vector<std::string>& list, std::string_view name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

class Linter {
 public:
  Linter(std::string dir, PackageManifest manifest, const LintOptions& options, std::vector<Finding>& out)
      : dir_(std::move(dir)), manifest_(std::move(manifest)), options_(options), findings_(out) {}

  // Manifest-level and key checks run first, then the operations, then backup. The final order is
  // settled by LintPackage's sort.
  void Run(const Json& raw) {
    CheckManifest();
    CheckKeys<PackageManifest>(raw, findings_, "", [&](const std::string& list, std::size_t i, const Json& element) {
      const bool operations = list == "operations" || list == "uninstallOperations";
      // An element of "operations" or "uninstallOperations" is checked as an Operation, and an
      // element of any other top-level list of records as model::OS. The place is reset
      // afterwards.
      findings_.At(list, static_cast<int>(i));
      if (operations) {
        CheckKeys<Operation>(element, findings_, "");
      } else {
        CheckKeys<model::OS>(element, findings_, "");
      }
      findings_.At("", -1);
    });
    CheckOperations("operations", manifest_.Operations);
    CheckOperations("uninstallOperations", manifest_.UninstallOperations);
    CheckBackup();
  }

 private:
  void CheckManifest() {
    // A path problem from the engine becomes one manifest-level finding carrying the engine's
    // message.
    if (Error err = engine::CheckManifestPaths(manifest_)) {
      findings_.Add(Severity::kError, "path", "", "%v", err);
    }
    if (manifest_.MinimumAgentVersion.empty()) {
      findings_.Add(Severity::kError, "agent-version", "minimumAgentVersion",
                    "is empty: the installer refuses the package");
    } else if (Result<std::int64_t> v = engine::normalize(manifest_.MinimumAgentVersion, 4); !v.ok()) {
      findings_.Add(Severity::kError, "agent-version", "minimumAgentVersion",
                    "%q is not a dotted decimal version: the installer refuses the package", manifest_.MinimumAgentVersion);
    }
    const std::string& version = manifest_.ManifestVersion;
    // Only versions that start with "2" after trimming but are not exactly "2.0", such as "2" or "
    // 2.0", get this warning: those manifests merge instead of patching.
    if (version != kPatchManifestVersion && text::TrimSpace(version).starts_with("2")) {
      findings_.Add(Severity::kWarning, "manifest-version", "manifest_version",
                    "%q is not exactly %q: Configuration operations merge delta files, they do not patch", version,
                    kPatchManifestVersion);
    }
  }

  void CheckOperations(const std::string& list, const std::vector<Operation>& operations) {
    for (std::size_t i = 0; i < operations.size(); ++i) {
      findings_.At(list, static_cast<int>(i));
      CheckOperation(operations[i]);
    }
    findings_.At("", -1);
  }

  void CheckOperation(const Operation& op) {
    // Template fields are checked for every operation. The later checks stop at a bad type or
    // action, a templated Name, or an operation that reads no package file.
    CheckTemplateFields(op);
    if (!CheckTypeAndAction(op)) return;
    if (!engine::ReadsPackageFile(op) || op.TemplateFields.contains("Name")) return;
    const std::string path = CheckPackageFile(op);
    if (path.empty()) return;
    // An empty fileHash is not checked, and build turns this check off because it rewrites the
    // hashes.
    if (!op.FileHash.empty() && options_.checkFileHashes) CheckFileHash(op, path);
    // Only File Execute operations need an executable file, and only Configuration operations need
    // a configuration file that parses.
    if (op.Type == "File" && op.Action == "Execute") CheckExecutable(path);
    if (op.Type == "Configuration") CheckConfigurationFile(path);
  }

  // False when the operator the installer picks would not run the operation as an author means.
  bool CheckTypeAndAction(const Operation& op) {
    std::vector<std::string> types;
    for (const auto& [type, actions] : kActions) types.push_back(type);
    // The type list is rebuilt from kActions' keys on each call, for CaseVariant. A type that
    // differs only in case is an error; an unknown type is only a warning.
    if (!kActions.contains(op.Type)) {
      if (std::string exact = CaseVariant(op.Type, types); !exact.empty()) {
        findings_.Add(Severity::kError, "type-case", "type",
                      "%q differs from %q only in letter case: the type is compared exactly, so the operation does "
                      "nothing",
                      op.Type, exact);
      } else {
        findings_.Add(Severity::kWarning, "unknown-type", "type",
                      "type %q is none of File, Service, Configuration: the operation does nothing", op.Type);
      }
      return false;
    }
    // Patches of "2.0" manifests do not read the action.
    if (op.Type == "Configuration" && manifest_.ManifestVersion == kPatchManifestVersion) return true;
    // This lookup cannot miss, because an unknown type has already returned above.
    const std::vector<std::string>& actions = kActions.find(op.Type)->second;
    if (Contains(actions, op.Action)) return true;
    if (std::string exact = CaseVariant(op.Action, actions); !exact.empty()) {
      findings_.Add(Severity::kError, "action-case", "action",
                    "%q differs from %q only in letter case: the installer fails it as an unsupported action",
                    op.Action, exact);
    } else {
      findings_.Add(Severity::kError, "unknown-action", "action", "%s operations have no action %q (known: %s)",
                    op.Type, op.Action, actions);
    }
    return false;
  }

  // "templateFields" keys are field names of the operation record ("InstallationPath"), of text
  // fields, or the installer fails the operation.
  void CheckTemplateFields(const Operation& op) {
    for (const auto& [name, variable] : op.TemplateFields) {
      bool found = false, isText = false;
      std::string suggestion;
      records::ForEachFieldOf<Operation>([&](const auto& field) {
        using Member = typename std::decay_t<decltype(field)>::member_type;
        // field.name is the C++ field name and field.json its JSON key. A match with either,
        // ignoring case, suggests the field name, so "installationPath" suggests
        // "InstallationPath".
        if (field.name == name) {
          found = true;
          isText = std::is_same_v<Member, std::string>;
        } else if (text::EqualFold(field.name, name) || text::EqualFold(field.json, name)) {
          suggestion = field.name;
        }
      });
      const std::string key = "templateFields." + name;
      // Three cases are reported: an exact field that is not a std::string, a near match, and no
      // match at all. An exact text field reports nothing.
      if (found && !isText) {
        findings_.Add(Severity::kError, "template-field", key, "the field %s is not a text and cannot be a template",
                      name);
      } else if (!found && !suggestion.empty()) {
        findings_.Add(Severity::kError, "template-field", key,
                      "%q names no field of the operation; the field is %q (its field name, not its JSON key)", name,
                      suggestion);
      } else if (!found) {
        findings_.Add(Severity::kError, "template-field", key, "%q names no field of the operation", name);
      }
    }
  }

  // The package file the operation names, or empty after reporting why there is none.
  std::string CheckPackageFile(const Operation& op) {
    if (op.Name.empty()) {
      findings_.Add(Severity::kError, "missing-file", "name", "names no file of the package");
      return {};
    }
    // The path is cleaned first so that "a/../../x" is caught as escaping the package.
    // ResolvesInside later catches links that escape.
    const std::string relative = files::CleanPath(op.Name);
    if (relative.starts_with("/") || relative == ".." || relative.starts_with("../")) {
      findings_.Add(Severity::kError, "missing-file", "name", "%q lies outside the package", op.Name);
      return {};
    }
    const std::string path = files::JoinPath(dir_, relative);
    struct stat st;
    // stat follows links, so a link to a regular file passes here and is then judged by where its
    // target lies.
    if (::stat(path.c_str(), &st) != 0) {
      findings_.Add(Severity::kError, "missing-file", "name", "%q is not in the package", op.Name);
      return {};
    }
    if (!S_ISREG(st.st_mode)) {
      findings_.Add(Severity::kError, "missing-file", "name", "%q is not a regular file", op.Name);
      return {};
    }
    if (!ResolvesInside(dir_, path)) {
      findings_.Add(Severity::kError, "missing-file", "name", "%q is a link that leads outside the package", op.Name);
      return {};
    }
    return path;
  }

  void CheckFileHash(const Operation& op, const std::string& path) {
    // A non-empty hash type that is not recognised is only a warning and skips validation. An
    // empty type goes on to validation.
    if (checksum::GetType(op.FileHashType) == checksum::kNone && !op.FileHashType.empty()) {
      findings_.Add(Severity::kWarning, "file-hash-type", "fileHashType",
                    "%q is not MD5, SHA1 or SHA256: the installer does not verify the file", op.FileHashType);
      return;
    }
    const checksum::Validation check = files::ValidateFileChecksum(path, op.FileHash, op.FileHashType);
    if (!check.valid) {
      findings_.Add(Severity::kError, "file-hash", "fileHash", "does not match %q (build refreshes it): %v", op.Name,
                    check.error);
    }
  }

  void CheckExecutable(const std::string& path) {
    struct stat st;
    // Zero means no execute bit for owner, group or others. A failing stat reports nothing, since
    // the file was already found.
    if (::stat(path.c_str(), &st) == 0 && (st.st_mode & 0111) == 0) {
      findings_.Add(Severity::kError, "not-executable", "name", "%q is not executable: the installer cannot run it",
                    files::BaseName(path));
    }
  }

  // A "2.0" manifest applies the file as a JSON patch (a list of operations), any other merges
  // it as a delta (an object); each must parse as the installer reads it.
  void CheckConfigurationFile(const std::string& path) {
    Result<std::string> bytes = files::ReadWholeFile(path, json::kMaxFileSize);
    if (!bytes.ok()) {
      findings_.Add(Severity::kError, "config-file", "name", "cannot be read: %v", bytes.error());
      return;
    }
    // The file is parsed once, rejecting duplicate keys, and the result tells an object from a
    // list before the parse for the wanted kind.
    Result<Json> parsed = records::ParseFirstValue(*bytes, {.rejectDuplicateKeys = true});
    const bool patches = manifest_.ManifestVersion == kPatchManifestVersion;
    if (patches) {
      // In a patch manifest an object is refused at once, and no patch parse is attempted.
      if (parsed.ok() && parsed->is_object()) {
        findings_.Add(Severity::kError, "config-kind", "name",
                      "holds a delta (an object), but manifest_version %q applies it as a JSON patch",
                      manifest_.ManifestVersion);
        return;
      }
      Result<jsonpatch::Patch> patch = jsonpatch::DecodePatch(*bytes);
      if (!patch.ok()) {
        findings_.Add(Severity::kError, "config-parse", "name", "the patch does not parse: %v", patch.error());
        return;
      }
      // These are the six operation kinds of a JSON patch. Any other kind that DecodePatch accepts
      // is reported with its index, counting from 0.
      static const std::set<std::string, std::less<>> kKinds = {"add", "remove", "replace", "move", "copy", "test"};
      for (std::size_t i = 0; i < patch->Operations().size(); ++i) {
        const std::string kind = patch->Operations()[i].Kind();
        if (!kKinds.contains(kind)) {
          findings_.Add(Severity::kError, "config-parse", "name", "patch operation %d: Unexpected kind: %s", i, kind);
        }
      }
      return;
    }
    // Any other manifest version merges. A list is the wrong kind, and anything that does not
    // parse or is not an object cannot be merged.
    if (parsed.ok() && parsed->is_array()) {
      findings_.Add(Severity::kError, "config-kind", "name",
                    "holds a JSON patch (a list), but manifest_version %q merges it as a delta; patches need %q",
                    manifest_.ManifestVersion, kPatchManifestVersion);
    } else if (!parsed.ok()) {
      findings_.Add(Severity::kError, "config-parse", "name", "the delta does not parse: %v", parsed.error());
    } else if (!parsed->is_object()) {
      findings_.Add(Severity::kError, "config-parse", "name", "the delta is not a JSON object");
    }
  }

  // Paths below the agent root that an operation changes.
  std::vector<std::string> TouchedPaths() const {
    std::vector<std::string> touched;
    for (const auto* list : {&manifest_.Operations, &manifest_.UninstallOperations}) {
      for (const Operation& op : *list) {
        // A Configuration operation touches its InstallationPath. A File operation touches its
        // Name and, when set, its NewFileName, both under InstallationPath. Other types touch
        // nothing.
        if (op.Type == "Configuration") {
          touched.push_back(files::CleanPath(op.InstallationPath));
        } else if (op.Type == "File") {
          touched.push_back(files::JoinPath(op.InstallationPath, op.Name));
          if (!op.NewFileName.empty()) touched.push_back(files::JoinPath(op.InstallationPath, op.NewFileName));
        }
      }
    }
    return touched;
  }

  void CheckBackup() {
    const std::vector<std::string> touched = TouchedPaths();
    for (std::size_t i = 0; i < manifest_.Backup.size(); ++i) {
      const std::string saved = files::CleanPath(manifest_.Backup[i]);
      // A backup entry counts as used when files::IsWithin(saved, path) holds for any touched
      // path; the backup path is cleaned first.
      const bool used = std::any_of(touched.begin(), touched.end(),
                                    [&](const std::string& path) { return files::IsWithin(saved, path); });
      if (!used) {
        // The place is set only for unused entries, so such a finding reads "backup[1]" with no
        // key. The place is reset after the loop.
        findings_.At("backup", static_cast<int>(i));
        findings_.Add(Severity::kWarning, "backup-unused", "", "%q is saved, but no operation touches it",
                      manifest_.Backup[i]);
      }
    }
    findings_.At("", -1);
  }

  std::string dir_;
  PackageManifest manifest_;
  LintOptions options_;
  Findings findings_;
};

// An unsigned package is refused where the policy is "Require"; a signature that is broken or
// that no key given verifies is refused everywhere there is a trusted key; a signed manifest
// must carry the digest of every file it reads.
void LintSignature(const std::string& dir, std::string_view bytes, const PackageManifest& manifest,
                   const engine::TrustedKeys* keys, std::vector<Finding>& out) {
  const std::string key(engine::kSignatureFileName);
  // An error reading the signature file becomes an error finding. A missing file is only a warning
  // and ends the checks.
  Result<std::optional<std::string>> signature = engine::ReadSignatureFile(dir);
  if (!signature.ok()) {
    out.push_back({Severity::kError, "signature", "", -1, key, signature.error().Text()});
    return;
  }
  if (!signature->has_value()) {
    out.push_back({Severity::kWarning, "unsigned", "", -1, key,
                   "the package is unsigned: endpoints whose PackageSignature Policy is Require refuse it"});
    return;
  }
  // The digests are required of any signed manifest and are checked even when no keys are given.
  if (Error err = engine::CheckSignedDigests(manifest)) {
    out.push_back({Severity::kError, "signature", "", -1, key,
                   Sprintf("the installer refuses a signed manifest whose %v", err)});
  }
  // Without `keys` only the digests are checked. With them, a signature that no key verifies is an
  // error naming the number of keys.
  if (keys != nullptr && engine::FindVerifier(*keys, bytes, **signature) == nullptr) {
    out.push_back({Severity::kError, "signature", "", -1, key,
                   Sprintf("does not match the manifest under any of the %d keys given (was the manifest changed "
                           "after signing?)",
                           keys->keys.size())});
  }
}

const char* SeverityName(Severity severity) { return severity == Severity::kError ? "error" : "warning"; }

}  // namespace

std::string Finding::Where() const {
  // List "operations", index 2 and key "fileHash" give "operations[2].fileHash". A key alone gives
  // just the key, and nothing at all gives "manifest".
  std::string where = list.empty() ? "" : Sprintf("%s[%d]", list, index);
  if (!key.empty()) where += (where.empty() ? "" : ".") + key;
  return where.empty() ? "manifest" : where;
}

int LintReport::Count(Severity severity) const {
  return static_cast<int>(std::count_if(findings.begin(), findings.end(),
                                        [&](const Finding& f) { return f.severity == severity; }));
}

std::string LintReport::Text() const {
  std::string out;
  for (const Finding& f : findings) out += Sprintf("%s: %s: %s\n", f.Where(), SeverityName(f.severity), f.message);
  return out;
}

std::string LintReport::ToJson() const {
  // Ordered JSON keeps each finding's fields in the order written, and the report puts the counts
  // before the list.
  records::OrderedJson list = records::OrderedJson::array();
  for (const Finding& f : findings) {
    list.push_back({{"severity", SeverityName(f.severity)},
                    {"check", f.check},
                    {"list", f.list},
                    {"index", f.index},
                    {"key", f.key},
                    {"where", f.Where()},
                    {"message", f.message}});
  }
  const records::OrderedJson report = {{"errors", Count(Severity::kError)},
                                       {"warnings", Count(Severity::kWarning)},
                                       {"findings", list}};
  return report.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
}

Result<LintReport> LintPackage(const std::string& dir, const LintOptions& options) {
  // The folder is read as build reads it: what build refuses, the lint refuses.
  if (Result<std::vector<ArchiveEntry>> walked = PackageFiles(dir, nullptr); !walked.ok()) return walked.error();
  const std::string path = files::JoinPath(dir, kManifestFile);
  Result<std::string> bytes = files::ReadWholeFile(path, json::kMaxFileSize);
  if (!bytes.ok()) return bytes.error();
  // The raw parse serves the key checks; the manifest decoded by the installer's reader serves all
  // the other checks.
  Result<Json> raw = records::ParseFirstValue(*bytes);
  if (!raw.ok()) return Errorf("%s is not JSON: %v", kManifestFile, raw.error());
  if (!raw->is_object()) return Errorf("%s is not a JSON object", kManifestFile);
  Result<PackageManifest> manifest = engine::ReadPackageManifest(path);
  if (!manifest.ok()) return Errorf("the installer cannot read %s: %v", kManifestFile, manifest.error());
  LintReport report;
  // Signature findings enter the list first at manifest level, and the stable sort keeps them
  // ahead of the Linter's own manifest findings.
  if (options.checkSignature) LintSignature(dir, *bytes, *manifest, options.keys, report.findings);
  Linter(dir, std::move(*manifest), options, report.findings).Run(*raw);
  // Manifest order: the manifest's own keys, then each list element by element.
  static const std::vector<std::string> kOrder = {"", "operations", "uninstallOperations", "unsupportedOS", "backup"};
  const auto rank = [](const Finding& f) {
    // A list missing from kOrder ranks after all of them, since find then returns the end.
    // Manifest-level findings have list "" and index -1, so they come first.
    return std::pair(std::find(kOrder.begin(), kOrder.end(), f.list) - kOrder.begin(), f.index);
  };
  std::stable_sort(report.findings.begin(), report.findings.end(),
                   [&](const Finding& a, const Finding& b) { return rank(a) < rank(b); });
  return report;
}

}  // namespace kestrane::pack
