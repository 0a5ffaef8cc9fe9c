/*
 * Provides key handling, signing and verification for kestrane-pack, built on the installer's own
 * engine checks. WriteKeyPair creates a new Ed25519 pair, SignManifest signs the manifest bytes
 * with a private key file, and ReadKeys loads trusted public keys. CheckPackageDigests is shared
 * by both archive paths: SignArchive signs only after every file the manifest names matches its
 * fileHash, and VerifyArchive reports success only when the signature and those digests both pass.
 * Signing rewrites the archive with its existing files plus a single signature entry.
 */
#include "pack/sign.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include "common/crypto/ed25519.h"
#include "common/json/json.h"
#include "common/os/error.h"
#include "common/os/fd.h"
#include "common/text/text.h"
#include "engine/processing.h"
#include "files/file_checksum.h"
#include "files/path.h"
#include "files/read_file.h"
#include "pack/archive.h"
#include "pack/build.h"
#include "pack/package.h"

namespace kestrane::pack {
namespace {

// ReadWholeFile refuses key files above this limit of 64 KiB.
constexpr std::size_t kMaxKeyFileSize = 64 * 1024;

// Creates `path` with `mode` and writes `content`; an existing file is never replaced.
Error WriteNewFile(const std::string& path, std::string_view content, mode_t mode) {
  // With O_EXCL the create fails if the path appeared after WriteKeyPair's lstat check, so an
  // existing key is never replaced.
  os::Fd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
  if (!file.valid()) return os::NewPathError("create", path, errno);
  // The umask may have taken bits away, never added any; the mode is exact either way.
  if (::fchmod(file.get(), mode) != 0) return os::NewPathError("chmod", path, errno);
  return file.WriteAll(content, path);
}

}  // namespace

Error WriteKeyPair(const std::string& name) {
  const std::string privatePath = name + ".key";
  const std::string publicPath = name + ".pub";
  for (const std::string& path : {privatePath, publicPath}) {
    struct stat info {};
    // lstat counts a dangling link as existing. Both paths are checked before a key is generated,
    // so an existing .pub also stops the .key from being written.
    if (::lstat(path.c_str(), &info) == 0) return Errorf("%s exists already; a key is never overwritten", path);
  }
  Result<crypto::Ed25519KeyPair> pair = crypto::GenerateEd25519();
  if (!pair.ok()) return pair.error();
  // The private key is created with mode 0600 and the public key with 0644, matching what the
  // keygen help promises.
  if (Error err = WriteNewFile(privatePath, pair->privateKey, 0600)) return err;
  return WriteNewFile(publicPath, pair->publicKey, 0644);
}

Result<std::string> SignManifest(const std::string& keyFile, std::string_view manifest) {
  Result<std::string> text = files::ReadWholeFile(keyFile, kMaxKeyFileSize);
  if (!text.ok()) return text.error();
  Result<crypto::Key> key = crypto::ReadEd25519PrivateKey(*text);
  if (!key.ok()) return Errorf("%s %v", keyFile, key.error());
  Result<std::string> signature = crypto::SignEd25519(*key, manifest);
  if (!signature.ok()) return signature.error();
  return crypto::EncodeSignatureText(*signature);
}

Result<engine::TrustedKeys> ReadKeys(const std::string& keyFile, const std::string& keysDir) {
  // A key file takes precedence over a folder. The command line lets at most one of them be given.
  engine::TrustedKeys keys = keyFile.empty() ? engine::ReadTrustedKeys(keysDir) : engine::ReadTrustedKeyFile(keyFile);
  if (keys.folderError) return keys.folderError;
  if (keys.keys.empty()) {
    // When a single key file yields no key, the first skipped entry carries the reason it was
    // rejected.
    if (!keyFile.empty()) return keys.skipped.front();
    return Errorf("the folder %s holds no Ed25519 public key (*.pub)", keysDir);
  }
  return keys;
}

Error CheckPackageDigests(const std::string& dir) {
  Result<model::PackageManifest> manifest = engine::ReadPackageManifest(files::JoinPath(dir, kManifestFile));
  if (!manifest.ok()) return Errorf("the installer cannot read %s: %v", kManifestFile, manifest.error());
  // The engine's own digest check on the manifest runs before the per-file checks, and its error
  // is returned unchanged.
  if (Error err = engine::CheckSignedDigests(*manifest)) return err;
  const std::pair<const char*, const std::vector<model::Operation>*> lists[] = {
      {"operations", &manifest->Operations}, {"uninstallOperations", &manifest->UninstallOperations}};
  for (const auto& [list, operations] : lists) {
    for (std::size_t i = 0; i < operations->size(); ++i) {
      const model::Operation& op = (*operations)[i];
      // A name from a template is known only on the endpoint, which checks it there.
      if (!engine::ReadsPackageFile(op) || op.TemplateFields.contains("Name")) continue;
      const checksum::Validation check =
          files::ValidateFileChecksum(files::JoinPath(dir, op.Name), op.FileHash, op.FileHashType);
      // The message names the list and index the way lint counts them, for example operations[2].
      if (!check.valid) return Errorf("%s[%d] %q does not match its fileHash: %v", list, i, op.Name, check.error);
    }
  }
  // A null Error means every checked file matched.
  return nullptr;
}

Result<Verification> VerifyArchive(const std::string& archive, const engine::TrustedKeys& keys) {
  Result<PackageDir> package = PackageDir::Open(archive);
  if (!package.ok()) return package.error();
  Verification outcome;
  Result<engine::SignatureCheck> check =
      engine::CheckPackageSignature(engine::SignaturePolicy::kRequire, keys, archive, package->Dir());
  // A failed signature check is an outcome, not an error. The result comes back ok with verified
  // false, so the verify command exits 1 rather than 2.
  if (!check.ok()) {
    outcome.lines.push_back(check.error().Text());
    return outcome;
  }
  outcome.lines.push_back(Sprintf("signature: verified by the trusted key %s", check->key));
  if (Error err = CheckPackageDigests(package->Dir())) {
    outcome.lines.push_back(Sprintf("files: %v", err));
    return outcome;
  }
  outcome.lines.push_back("files: every file the manifest names matches its SHA256 fileHash");
  outcome.verified = true;
  return outcome;
}

Error SignArchive(const std::string& archive, const std::string& keyFile, bool* refused) {
  *refused = false;
  Result<PackageDir> package = PackageDir::Open(archive);
  if (!package.ok()) return package.error();
  if (Error err = CheckPackageDigests(package->Dir())) {
    *refused = true;
    return Errorf("%s cannot be signed: %v", archive, err);
  }
  Result<std::string> manifest = files::ReadWholeFile(package->Manifest(), json::kMaxFileSize);
  if (!manifest.ok()) return manifest.error();
  Result<std::string> signature = SignManifest(keyFile, *manifest);
  if (!signature.ok()) return signature.error();
  Result<std::vector<ArchiveEntry>> entries = PackageFiles(package->Dir(), nullptr);
  if (!entries.ok()) return entries.error();
  // Any existing signature entry, matched without regard to case, is dropped so the new signature
  // replaces it rather than appearing twice.
  std::erase_if(*entries, [](const ArchiveEntry& entry) { return text::EqualFold(entry.name, engine::kSignatureFileName); });
  entries->push_back({std::string(engine::kSignatureFileName), "", *signature, 0644});
  // The archive is rewritten at its own path with the new entry list.
  return WriteReproducibleZip(std::move(*entries), archive);
}

}  // namespace kestrane::pack
