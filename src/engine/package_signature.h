// Signed packages: a package archive may carry "manifest.json.sig" beside "manifest.json", the
// one-line Base64 of an Ed25519 signature over the manifest's exact bytes. A trusted key (a
// "*.pub" file of the trusted-keys folder) that verifies it makes the package's manifest the
// author's own, and the SHA-256 "fileHash" that such a manifest must carry for every file the
// package reads makes the files the author's too: each is checked before it is used.
//
//   Result<engine::Trust> trust = engine::VerifyPackageSignature(context, archive, packageDir, run);
//   if (!trust.ok()) ... refuse the package: nothing of it may run
//
// The policy decides what a package without a valid signature gets: "Off" checks nothing,
// "Warn" installs an unsigned package with a warning, "Require" refuses it.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/crypto/crypto.h"
#include "common/errors/error.h"
#include "engine/model_names.h"
#include "settings/run_values.h"

namespace kestrane::engine {

// The signature file at the root of a signed package.
inline constexpr std::string_view kSignatureFileName = "manifest.json.sig";

enum class SignaturePolicy { kOff, kWarn, kRequire };

// The policy a setting names: "Off", "Warn" or "Require", letter case ignored. Any other text
// is kRequire with `known` false: a mistyped setting must not open the door.
struct PolicyChoice {
  SignaturePolicy policy = SignaturePolicy::kRequire;
  bool known = false;
};
PolicyChoice ParseSignaturePolicy(std::string_view text);

// A trusted public key and the file it came from.
struct TrustedKey {
  std::string file;  // the file's name in the folder
  crypto::Key key;
};

// What the trusted-keys folder yields.
struct TrustedKeys {
  std::string dir;
  std::vector<TrustedKey> keys;  // in file-name order
  Error folderError;             // the folder is missing or cannot be read: there are no keys
  std::vector<Error> skipped;    // "*.pub" files that hold no usable key, each error naming its file
};

// Reads every "*.pub" file of `dir` with crypto::ReadEd25519PublicKey. Other names are not
// looked at; a "*.pub" that is not a regular file, is larger than 64 KiB or holds anything but
// one Ed25519 public key is skipped with the reason. Never fails as a whole.
TrustedKeys ReadTrustedKeys(const std::string& dir);

// The trusted keys of a single public-key file, read as ReadTrustedKeys reads each file.
TrustedKeys ReadTrustedKeyFile(const std::string& path);

// The signature of the package extracted into `packageDir`: none when it has no signature
// file; an error, naming the file, when the file is there but holds no usable signature (a
// link, a folder, a file too large to be one, not one line of Base64, not 64 bytes).
Result<std::optional<std::string>> ReadSignatureFile(const std::string& packageDir);

// The first of `keys` that verifies `signature` of `manifest`; null when none does.
const TrustedKey* FindVerifier(const TrustedKeys& keys, std::string_view manifest, std::string_view signature);

// How far a package that is not refused is trusted.
enum class Trust {
  kNotChecked,  // the policy is "Off"
  kUnsigned,    // "Warn" let a package in without a verified signature
  kVerified,    // a trusted key verified the signature and every file has its SHA-256 digest
};

// What CheckPackageSignature found of a package that it does not refuse.
struct SignatureCheck {
  Trust trust = Trust::kNotChecked;
  std::string key;                 // kVerified: the file of the key that verified it
  std::vector<std::string> notes;  // what the log should say about it ("no manifest.json.sig")
};

// Checks the package whose archive `archive` was extracted into `packageDir`, under `policy`,
// against `keys`. A refusal is an error whose text names the signature and why. The archive
// must hold "manifest.json" once and at most one signature file (names compared ignoring letter
// case); the signature file must be a regular file. With a verified signature, the manifest
// must satisfy CheckSignedDigests.
Result<SignatureCheck> CheckPackageSignature(SignaturePolicy policy, const TrustedKeys& keys,
                                             const std::string& archive, const std::string& packageDir);

// Whether the operation reads a file of the package: File/Add of a file (not of a folder, whose
// name ends in "/"), File/Execute and every Configuration operation (a delta or a JSON patch).
bool ReadsPackageFile(const Operation& operation);

// The rule of a signed manifest: every operation that reads a package file, or may come to
// read one because "templateFields" sets its type or action, carries a SHA-256 "fileHash" of
// 64 hexadecimal digits with "fileHashType" SHA256, and takes neither from a template. The
// error names the first operation that breaks it ("operations[2]").
Error CheckSignedDigests(const PackageManifest& manifest);

// Whether the files of the package in `archive` are to be hashed as they are extracted: the
// policy that the setting `policy` names checks signatures and the archive carries a signature
// file (in any letter case), so each file the package reads will be checked against its signed
// digest.
bool HashesWhileExtracting(std::string_view policy, const std::string& archive);

// The program's check of a package before anything of it runs: the policy and the folder of
// the run's configuration's "PackageSignature" (a relative folder lies in the program's directory),
// with every finding logged under `context`. A refusal is returned as an error with the codes
// of a validation refusal; the caller records it with the status "INVALID".
Result<Trust> VerifyPackageSignature(std::string_view context, const std::string& archive,
                                     const std::string& packageDir, const settings::RunValues& run);

}  // namespace kestrane::engine
