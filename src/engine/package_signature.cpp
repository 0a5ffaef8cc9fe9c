/*
 * Decides whether an extracted package may run by verifying an Ed25519 signature over its
 * manifest.json against the keys of a trusted-keys folder. VerifyPackageSignature takes the policy
 * and folder from the run's settings, loads the "*.pub" keys through ReadTrustedKeys and hands
 * both to CheckPackageSignature. That check first inspects the archive's entry names, then reads
 * the signature file from the extracted folder, then tries each key in file-name order. A verified
 * manifest must also pass CheckSignedDigests, so each operation that reads a package file carries
 * a SHA-256 digest. Refusals come back as errors, and whatever Warn lets through comes back as
 * notes for the caller to log.
 */
#include "engine/package_signature.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <filesystem>

#include "common/checksum/checksum.h"
#include "common/crypto/ed25519.h"
#include "common/json/json.h"
#include "common/json/json_file.h"
#include "common/log/log.h"
#include "common/os/error.h"
#include "common/text/text.h"
#include "engine/processing.h"
#include "files/path.h"
#include "files/read_file.h"
#include "files/unzip.h"

namespace kestrane::engine {
namespace {

constexpr std::string_view kManifestName = "manifest.json";
constexpr std::string_view kPublicKeySuffix = ".pub";
// A public key file holds a few hundred bytes; a signature file one line of 88 characters.
constexpr std::size_t kMaxKeyFileSize = 64 * 1024;
constexpr std::size_t kMaxSignatureFileSize = 4096;

// Whether an archive entry's name is the signature file's, in any letter case: a file system
// that ignores case would extract any of them as the signature.
bool NamesSignatureFile(const std::string& entry) {
  // The entry's path is cleaned before the comparison, so other spellings of the same path count
  // as the signature file too.
  return text::EqualFold(files::CleanPath(entry), kSignatureFileName);
}

Error Refusal(const std::string& archive, const Error& reason) {
  return errors::Categorized(errors::Category::kInternal, errors::SubCategory::kOperational, "KSPackageSignatureError",
                             "%s | %s | %s : Package signature refused for %s: %v", archive, reason);
}

// The signature's state as the archive and the extracted folder show it.
struct Found {
  bool present = false;   // a signature file is there, usable or not
  Error problem;          // why it cannot be verified; null when `signature` holds it
  std::string signature;  // the 64 bytes
};

// Looks at the archive's names: one manifest, at most one signature file, and that one under
// its exact name. Another reader of the archive (or a file system that ignores letter case)
// could otherwise see another manifest or signature than this one.
Error CheckArchiveNames(const std::string& archive, bool& signatureNamed) {
  Result<std::vector<std::string>> names = files::ArchiveEntryNames(archive);
  if (!names.ok()) return Errorf("the archive's entries cannot be read: %v", names.error());
  // Matches are counted rather than stopping at the first one, so the error can say how many
  // manifests there are or which signature names the archive holds.
  int manifests = 0;
  std::vector<std::string> signatures;
  for (const std::string& name : *names) {
    const std::string clean = files::CleanPath(name);
    if (clean == kManifestName) ++manifests;
    if (NamesSignatureFile(name)) signatures.push_back(name);
  }
  // Set before any check can fail, so a caller that gets an error still knows whether a signature
  // file was named in the archive.
  signatureNamed = !signatures.empty();
  if (manifests > 1) return Errorf("the archive holds %s %d times", kManifestName, manifests);
  if (signatures.size() > 1) return Errorf("the archive holds %d signature files %v", signatures.size(), signatures);
  // A single signature entry that matches only when letter case is ignored, such as
  // "Manifest.json.sig", is refused, because the extracted folder is read under the exact name.
  if (signatures.size() == 1 && files::CleanPath(signatures.front()) != kSignatureFileName) {
    return Errorf("the signature file is named %q, not %q", signatures.front(), kSignatureFileName);
  }
  return nullptr;
}

Found FindSignature(const std::string& archive, const std::string& packageDir) {
  Found found;
  bool named = false;
  if (Error err = CheckArchiveNames(archive, named)) {
    // A problem with the archive's names counts as a present signature only when some entry named
    // one; otherwise, under Warn, the package goes in unsigned with the problem as a note.
    found.present = named;
    found.problem = err;
    return found;
  }
  Result<std::optional<std::string>> signature = ReadSignatureFile(packageDir);
  // A read error counts as present: a signature file that is there but unusable must not pass as
  // no signature at all.
  found.present = !signature.ok() || signature->has_value();
  if (!signature.ok()) found.problem = signature.error();
  else if (signature->has_value()) found.signature = std::move(**signature);
  return found;
}

bool IsSha256Digest(std::string_view digest) {
  // Exactly 64 hexadecimal characters in either case, so text with a "0x" prefix or only 63 digits
  // fails.
  return digest.size() == 64 && std::all_of(digest.begin(), digest.end(), [](unsigned char c) {
           return std::isxdigit(c) != 0;
         });
}

// Why the operation breaks the rule of a signed manifest; null when it keeps it.
Error DigestProblem(const Operation& op) {
  // An operation whose Type or Action comes from a template might become one that reads a file, so
  // it needs a digest even if its written kind reads nothing.
  const bool templatedKind = op.TemplateFields.contains("Type") || op.TemplateFields.contains("Action");
  if (!ReadsPackageFile(op) && !templatedKind) return nullptr;
  // A digest rendered from a template would not be covered by the signed bytes, so neither field
  // may come from one.
  if (op.TemplateFields.contains("FileHash") || op.TemplateFields.contains("FileHashType")) {
    return Errorf("takes its fileHash or fileHashType from a template");
  }
  if (checksum::GetType(op.FileHashType) != checksum::kSHA256) {
    return Errorf("reads %q of the package without a SHA256 fileHash (fileHashType %q)", op.Name, op.FileHashType);
  }
  if (!IsSha256Digest(op.FileHash)) return Errorf("has a fileHash %q that is no SHA256 digest", op.FileHash);
  return nullptr;
}

}  // namespace

Result<std::optional<std::string>> ReadSignatureFile(const std::string& packageDir) {
  const std::string path = files::JoinPath(packageDir, kSignatureFileName);
  struct stat info {};
  // lstat rather than stat, so a link under the signature's name is seen as a link and refused
  // instead of being followed.
  if (::lstat(path.c_str(), &info) != 0) {
    // Only a missing file means unsigned; any other stat failure is an error, which FindSignature
    // treats as a signature that is present but unusable.
    if (errno == ENOENT) return std::optional<std::string>();
    return os::NewPathError("stat", path, errno);
  }
  if (S_ISLNK(info.st_mode)) return Errorf("%s is a symbolic link", kSignatureFileName);
  // The read is capped at kMaxSignatureFileSize, so an oversized file fails here instead of being
  // read whole.
  Result<std::string> text = files::ReadWholeFile(path, kMaxSignatureFileSize);
  if (!text.ok()) return Errorf("%s cannot be read: %v", kSignatureFileName, text.error());
  Result<std::string> signature = crypto::DecodeSignatureText(*text);
  if (!signature.ok()) return Errorf("%s %v", kSignatureFileName, signature.error());
  return std::optional<std::string>(std::move(*signature));
}

const TrustedKey* FindVerifier(const TrustedKeys& keys, std::string_view manifest, std::string_view signature) {
  for (const TrustedKey& key : keys.keys) {
    // The first key that verifies wins, and keys are in file-name order, so with two valid keys
    // the log names the one whose file sorts first.
    if (crypto::VerifyEd25519(key.key, manifest, signature)) return &key;
  }
  return nullptr;
}

PolicyChoice ParseSignaturePolicy(std::string_view text) {
  if (text::EqualFold(text, "Off")) return {SignaturePolicy::kOff, true};
  if (text::EqualFold(text, "Warn")) return {SignaturePolicy::kWarn, true};
  if (text::EqualFold(text, "Require")) return {SignaturePolicy::kRequire, true};
  // Unknown text falls back to kRequire, the strictest policy, and known false lets the caller log
  // the mistake.
  return {SignaturePolicy::kRequire, false};
}

TrustedKeys ReadTrustedKeyFile(const std::string& path) {
  TrustedKeys found;
  found.dir = files::DirName(path);
  Result<std::string> text = files::ReadWholeFile(path, kMaxKeyFileSize);
  // A read error is passed through as it is, while a decode error gets the path as a prefix here.
  Result<crypto::Key> key = text.ok() ? crypto::ReadEd25519PublicKey(*text) : Result<crypto::Key>(text.error());
  if (!key.ok()) {
    found.skipped.push_back(text.ok() ? Errorf("%s %v", path, key.error()) : key.error());
  } else {
    found.keys.push_back({files::BaseName(path), std::move(*key)});
  }
  return found;
}

TrustedKeys ReadTrustedKeys(const std::string& dir) {
  TrustedKeys found;
  found.dir = dir;
  std::error_code ec;
  std::vector<std::string> names;
  // The iterator reports failure through ec, which ends the loop; a folder that cannot be listed,
  // or fails partway, yields no keys at all rather than a partial set.
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (name.ends_with(kPublicKeySuffix)) names.push_back(std::move(name));
  }
  if (ec) {
    found.folderError = Errorf("the trusted keys folder %s cannot be read: %s", dir, os::ErrnoText(ec.value()));
    return found;
  }
  // Sorting fixes the order in which FindVerifier tries the keys, whatever order the folder lists
  // them in.
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    TrustedKeys one = ReadTrustedKeyFile(files::JoinPath(dir, name));
    for (TrustedKey& key : one.keys) found.keys.push_back(std::move(key));
    for (Error& err : one.skipped) found.skipped.push_back(std::move(err));
  }
  return found;
}

bool ReadsPackageFile(const Operation& op) {
  if (op.Type == "Configuration") return true;
  if (op.Type != "File") return false;
  // File/Add of a name ending in "/" is a folder and reads nothing, and neither does an empty
  // name: "bin/tool" reads a file, "bin/" does not.
  return op.Action == "Execute" || (op.Action == "Add" && !op.Name.empty() && !op.Name.ends_with('/'));
}

Error CheckSignedDigests(const PackageManifest& manifest) {
  const std::pair<const char*, const std::vector<Operation>*> lists[] = {
      {"operations", &manifest.Operations}, {"uninstallOperations", &manifest.UninstallOperations}};
  // Operations are checked before uninstallOperations and the first breach ends the scan, giving
  // an error such as "uninstallOperations[0] has a fileHash ...".
  for (const auto& [list, operations] : lists) {
    for (std::size_t i = 0; i < operations->size(); ++i) {
      if (Error problem = DigestProblem((*operations)[i])) return Errorf("%s[%d] %v", list, i, problem);
    }
  }
  return nullptr;
}

Result<SignatureCheck> CheckPackageSignature(SignaturePolicy policy, const TrustedKeys& keys,
                                             const std::string& archive, const std::string& packageDir) {
  SignatureCheck check;
  // Off returns a default check, whose trust is kNotChecked, without looking at the archive.
  if (policy == SignaturePolicy::kOff) return check;
  const bool require = policy == SignaturePolicy::kRequire;
  const Found found = FindSignature(archive, packageDir);
  if (!found.present) {
    const Error missing = Errorf("the package has no %s", kSignatureFileName);
    // Require refuses a missing signature, and any problem found in the archive's names is added
    // to the reason.
    if (require) return Refusal(archive, found.problem ? Errorf("%v, and %v", missing, found.problem) : missing);
    check.trust = Trust::kUnsigned;
    check.notes.push_back(Sprintf("%v: it is installed unsigned", missing));
    if (found.problem) check.notes.push_back(found.problem.Text());
    return check;
  }
  // Keys are checked before the signature's own problem, so under Warn a signed package with no
  // usable key goes in unsigned even if its signature file is broken.
  if (keys.keys.empty()) {
    const Error none = keys.folderError ? keys.folderError : Errorf("the folder %s holds no trusted key", keys.dir);
    if (require) return Refusal(archive, Errorf("no trusted key can verify it: %v", none));
    // "Warn" with nothing to check against lets a signed package in as an unsigned one.
    check.trust = Trust::kUnsigned;
    check.notes.push_back(Sprintf("its %s is not checked: %v", kSignatureFileName, none));
    return check;
  }
  // With keys available, a signature that is present but unusable is refused under Warn as well as
  // Require.
  if (found.problem) return Refusal(archive, found.problem);

  const std::string manifestPath = files::JoinPath(packageDir, kManifestName);
  // The manifest is verified exactly as its bytes are stored in the extracted folder.
  Result<std::string> manifest = files::ReadWholeFile(manifestPath, json::kMaxFileSize);
  if (!manifest.ok()) return Refusal(archive, Errorf("%s cannot be read: %v", kManifestName, manifest.error()));
  const TrustedKey* verifier = FindVerifier(keys, *manifest, found.signature);
  if (verifier == nullptr) {
    return Refusal(archive, Errorf("%s is not verified by any of the %d trusted keys in %s", kSignatureFileName,
                                   keys.keys.size(), keys.dir));
  }
  check.trust = Trust::kVerified;
  check.key = verifier->file;
  // A manifest that does not decode is processing's to report; the signature is sound.
  Result<PackageManifest> decoded = DecodePackageManifest(*manifest);
  if (decoded.ok()) {
    // The digest rule applies only once a key has verified the signature; a package let in
    // unsigned under Warn is never checked for it.
    if (Error problem = CheckSignedDigests(*decoded)) {
      return Refusal(archive, Errorf("the signed manifest's %v; a signed package carries the SHA256 fileHash of "
                                     "every file it reads",
                                     problem));
    }
  }
  return check;
}

bool HashesWhileExtracting(std::string_view policy, const std::string& archive) {
  // Off never hashes; unknown policy text counts as Require here too.
  if (ParseSignaturePolicy(policy).policy == SignaturePolicy::kOff) return false;
  Result<std::vector<std::string>> names = files::ArchiveEntryNames(archive);
  if (!names.ok()) return false;  // the extraction reports it
  // Any letter case counts here, wider than the exact-name rule of CheckArchiveNames, so a package
  // later refused for its signature's name is still hashed.
  return std::any_of(names->begin(), names->end(), NamesSignatureFile);
}

Result<Trust> VerifyPackageSignature(std::string_view context, const std::string& archive,
                                     const std::string& packageDir, const settings::RunValues& run) {
  log::Log& logger = log::Get();
  const settings::PackageSignatureSettings& settings = run.config.PackageSignature;
  const PolicyChoice choice = ParseSignaturePolicy(settings.Policy);
  // An unknown policy is logged and then enforced as Require, so the run goes on instead of
  // failing on the setting.
  if (!choice.known) {
    logger.Error(context, "KSPackageSignatureError",
                 "%s : Unknown PackageSignature Policy %q; signatures are required (Off, Warn or Require)",
                 "KSPackageSignatureError", settings.Policy);
  }
  if (choice.policy == SignaturePolicy::kOff) return Trust::kNotChecked;

  // An empty setting takes the folder of a default-constructed PackageSignatureSettings.
  std::string dir = settings.TrustedKeysDir.empty() ? settings::PackageSignatureSettings{}.TrustedKeysDir
                                                     : settings.TrustedKeysDir;
  // A relative folder such as "keys" is joined onto programDir; only a leading "/" marks an
  // absolute one.
  if (!dir.starts_with('/')) dir = files::JoinPath(run.programDir, dir);
  const TrustedKeys keys = ReadTrustedKeys(dir);
  // Skipped key files are only warnings, and the remaining keys still verify.
  for (const Error& skipped : keys.skipped) {
    logger.Warn(context, "Package signature: trusted key skipped: %v", skipped);
  }
  Result<SignatureCheck> check = CheckPackageSignature(choice.policy, keys, archive, packageDir);
  if (!check.ok()) {
    logger.Error(context, "KSPackageSignatureError", "%v", check.error());
    return check.error();
  }
  // Notes are logged only for a package that is let in; the reason for a refusal travels in the
  // returned error.
  for (const std::string& note : check->notes) logger.Warn(context, "Package signature of %s: %s", archive, note);
  if (check->trust == Trust::kVerified) {
    logger.Info(context, "Package signature of %s verified by the trusted key %s", archive, check->key);
  }
  return check->trust;
}

}  // namespace kestrane::engine
