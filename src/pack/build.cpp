/*
 * Turns a package folder into an archive. BuildPackage checks the folder and collects its files
 * through PackageFiles, then lints it without the hash and signature checks. It reads the manifest
 * twice: decoded for its operations, and as key-ordered JSON for editing. RefreshHashes writes
 * each named file's SHA-256 into that JSON, then the manifest entry is replaced and, with a key,
 * signed. WriteReproducibleZip runs last, so every earlier refusal leaves the output untouched.
 */
#include "pack/build.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <system_error>

#include "common/checksum/checksum.h"
#include "common/json/json.h"
#include "common/text/text.h"
#include "engine/package_signature.h"
#include "engine/processing.h"
#include "files/path.h"
#include "files/read_file.h"
#include "pack/archive.h"
#include "pack/package.h"
#include "pack/sign.h"

namespace kestrane::pack {
namespace {

namespace fs = std::filesystem;
using Ordered = nlohmann::ordered_json;

// The kinds of file that cannot travel in a package, by what stat says.
const char* Unpackable(const struct stat& st) {
  if (S_ISFIFO(st.st_mode)) return "a FIFO";
  if (S_ISSOCK(st.st_mode)) return "a socket";
  if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) return "a device";
  if (S_ISDIR(st.st_mode)) return "a link to a folder";
  return "not a regular file";
}

Result<std::string> Sha256(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Errorf("cannot read %s: %s", path, std::generic_category().message(errno));
  checksum::FdReader reader(fd, path);
  Result<std::string> digest = checksum::GetService(checksum::kSHA256)->Calculate(reader);
  ::close(fd);
  return digest;
}

// The member of `object` that the installer's reader takes for `key`: the exact key, else one
// that differs only in letter case; null when there is none.
Ordered* Member(Ordered& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  if (auto it = object.find(std::string(key)); it != object.end()) return &*it;
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (text::EqualFold(it.key(), key)) return &it.value();
  }
  return nullptr;
}

// Writing through Member overwrites a key spelled in another letter case, such as "FileHash",
// rather than leaving two spellings of one key in the manifest.
void Set(Ordered& object, std::string_view key, const std::string& value) {
  if (Ordered* member = Member(object, key)) *member = value;
  else object[std::string(key)] = value;
}

// Sets "fileHash" and "fileHashType" of every operation that names a package file to the
// file's SHA-256, hashing each file once. Returns the operations it changed.
Result<std::vector<std::string>> RefreshHashes(const std::string& dir, const model::PackageManifest& manifest,
                                               Ordered& raw) {
  std::vector<std::string> refreshed;
  std::map<std::string, std::string> digests;  // path -> SHA-256
  // Operation i of a decoded list edits element i of the raw array under the same key. This holds
  // only while decoding keeps every element in place and in order.
  const std::pair<const char*, const std::vector<model::Operation>*> lists[] = {
      {"operations", &manifest.Operations}, {"uninstallOperations", &manifest.UninstallOperations}};
  for (const auto& [key, operations] : lists) {
    Ordered* rawList = Member(raw, key);
    if (rawList == nullptr || !rawList->is_array()) continue;
    for (std::size_t i = 0; i < operations->size(); ++i) {
      const model::Operation& op = (*operations)[i];
      // Skipped are operations that read no package file, those whose Name is a template, and
      // those with no name.
      if (!engine::ReadsPackageFile(op) || op.TemplateFields.contains("Name") || op.Name.empty()) continue;
      const std::string path = files::JoinPath(dir, op.Name);
      // The cache is keyed by the joined path, so two operations naming one file hash it once. A
      // read or hash failure aborts the whole build.
      if (!digests.contains(path)) {
        Result<std::string> digest = Sha256(path);
        if (!digest.ok()) return digest.error();
        digests[path] = *digest;
      }
      const std::string& digest = digests[path];
      // An operation that already has the right SHA-256 digest is left untouched, so a manifest
      // whose hashes are current is neither reported nor rewritten.
      if (op.FileHash == digest && checksum::GetType(op.FileHashType) == checksum::kSHA256) continue;
      Ordered& rawOp = (*rawList)[i];
      Set(rawOp, "fileHash", digest);
      Set(rawOp, "fileHashType", checksum::kSHA256.Name);
      refreshed.push_back(Sprintf("%s[%d]", key, i));
    }
  }
  return refreshed;
}

}  // namespace

Result<std::vector<ArchiveEntry>> PackageFiles(const std::string& dir, const struct stat* excluded) {
  std::vector<ArchiveEntry> entries;
  std::error_code ec;
  // The iterator does not follow links to directories by default. Iteration errors land in `ec`,
  // end the loop and are reported after it.
  fs::recursive_directory_iterator it(dir, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    const std::string path = it->path().string();
    // The name as the folder holds it: a link is stored under its own name, never its target's.
    const std::string name = it->path().lexically_relative(dir).generic_string();
    struct stat own, st;
    // lstat describes the entry itself and stat what a link leads to. A link to a folder is
    // therefore a link to lstat and a folder to stat, which is why it is refused rather than
    // skipped.
    if (::lstat(path.c_str(), &own) != 0) return Errorf("%s: %s", path, std::generic_category().message(errno));
    if (S_ISDIR(own.st_mode)) continue;
    if (::stat(path.c_str(), &st) != 0) {
      return Errorf("%s is a dangling link (to %s); a package cannot carry it", name, fs::read_symlink(path, ec).string());
    }
    if (S_ISLNK(own.st_mode) && !ResolvesInside(dir, path)) {
      return Errorf("%s is a link that leads outside the package folder (to %s); a package cannot carry it", name,
                    fs::read_symlink(path, ec).string());
    }
    if (!S_ISREG(st.st_mode)) return Errorf("%s is %s; a package cannot carry it", name, Unpackable(st));
    // Comparing device and inode catches the output whatever path names it, including one through
    // a link.
    if (excluded != nullptr && st.st_dev == excluded->st_dev && st.st_ino == excluded->st_ino) continue;
    // The permission bits come from the target, so a link to an executable is stored with the
    // executable's mode under the link's name.
    entries.push_back({name, path, std::nullopt, st.st_mode & 0777});
  }
  if (ec) return Errorf("cannot read the folder %s: %s", dir, ec.message());
  return entries;
}

Result<BuildOutcome> BuildPackage(const std::string& dir, const std::string& output, const std::string& signingKey) {
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return Errorf("%s is not a folder", dir);
  Result<PackageDir> package = PackageDir::Open(dir);
  if (!package.ok()) return package.error();
  struct stat existing;
  // The output is looked up before the walk, so an earlier archive inside the folder is not packed
  // into the new one. A missing output excludes nothing.
  const bool outputExists = ::stat(output.c_str(), &existing) == 0;
  Result<std::vector<ArchiveEntry>> entries = PackageFiles(dir, outputExists ? &existing : nullptr);
  if (!entries.ok()) return entries.error();

  BuildOutcome outcome;
  // Build rewrites the hashes and makes the signature itself, so those checks are off here. Any
  // other lint error returns the report with nothing written.
  Result<LintReport> lint = LintPackage(dir, {.checkFileHashes = false, .checkSignature = false});
  if (!lint.ok()) return lint.error();
  outcome.lint = std::move(*lint);
  if (outcome.lint.Count(Severity::kError) > 0) return outcome;

  const std::string manifestPath = package->Manifest();
  Result<std::string> bytes = files::ReadWholeFile(manifestPath, json::kMaxFileSize);
  if (!bytes.ok()) return bytes.error();
  Result<model::PackageManifest> manifest = engine::ReadPackageManifest(manifestPath);
  if (!manifest.ok()) return manifest.error();
  // Ordered JSON keeps the author's key order for the rewrite. The `false` argument makes a parse
  // failure yield a discarded value instead of throwing.
  Ordered raw = Ordered::parse(*bytes, nullptr, false);
  if (raw.is_discarded()) return Errorf("%s is not JSON", kManifestFile);
  Result<std::vector<std::string>> refreshed = RefreshHashes(dir, *manifest, raw);
  if (!refreshed.ok()) return refreshed.error();
  outcome.refreshed = std::move(*refreshed);
  // With nothing refreshed, the manifest travels byte for byte. Otherwise it is dumped again with
  // a two-space indent, invalid UTF-8 replaced and a final newline.
  const std::string content =
      outcome.refreshed.empty() ? *bytes : raw.dump(2, ' ', false, Ordered::error_handler_t::replace) + "\n";
  if (!outcome.refreshed.empty()) {
    for (ArchiveEntry& entry : *entries) {
      if (entry.name == kManifestFile) entry.content = content;
    }
  }
  if (!signingKey.empty()) {
    struct stat key;
    for (const ArchiveEntry& entry : *entries) {
      // Each entry's file is compared with the key by device and inode. A key kept in the folder
      // under any name, or reached through a link, is therefore refused before anything is signed.
      if (::stat(signingKey.c_str(), &key) == 0 && ::stat(entry.source.c_str(), &st) == 0 && st.st_dev == key.st_dev &&
          st.st_ino == key.st_ino) {
        return Errorf("the signing key %s lies in the package folder as %s: it would travel with the package",
                      signingKey, entry.name);
      }
    }
    // The digests are checked on the manifest exactly as it will be signed, refreshed hashes
    // included. A missing digest becomes a lint error, and the outcome returns unwritten.
    Result<model::PackageManifest> signedManifest = engine::DecodePackageManifest(content);
    if (!signedManifest.ok()) return signedManifest.error();
    if (Error err = engine::CheckSignedDigests(*signedManifest)) {
      outcome.lint.findings.push_back({Severity::kError, "signature", "", -1, std::string(engine::kSignatureFileName),
                                       Sprintf("the package cannot be signed: %v", err)});
      return outcome;
    }
    Result<std::string> signature = SignManifest(signingKey, content);
    if (!signature.ok()) return signature.error();
    // Any signature file in the folder, in any letter case, is dropped so that the archive carries
    // only the one made for this content.
    std::erase_if(*entries, [](const ArchiveEntry& e) { return text::EqualFold(e.name, engine::kSignatureFileName); });
    entries->push_back({std::string(engine::kSignatureFileName), "", *signature, 0644});
  }
  outcome.files = static_cast<int>(entries->size());
  if (Error err = WriteReproducibleZip(std::move(*entries), output)) return err;
  outcome.written = true;
  return outcome;
}

}  // namespace kestrane::pack
