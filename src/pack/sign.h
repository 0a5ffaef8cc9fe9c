// The author's side of signed packages: key pairs, signing an archive's manifest and verifying an
// archive exactly as the installer does (engine/package_signature.h), so that what passes here
// installs on an endpoint whose policy is "Require".
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/errors/error.h"
#include "engine/package_signature.h"

namespace kestrane::pack {

// Writes a new key pair: `name`.key (the private key, mode 0600) and `name`.pub. Neither file
// may exist already: a signing key is never overwritten.
Error WriteKeyPair(const std::string& name);

// The signature file's text for `manifest` under the private key in the file `keyFile`.
Result<std::string> SignManifest(const std::string& keyFile, std::string_view manifest);

// The trusted keys of `--key PUB` (one public key file) or `--keys-dir DIR`; an error when they
// cannot be read or hold no key, after naming what was skipped.
Result<engine::TrustedKeys> ReadKeys(const std::string& keyFile, const std::string& keysDir);

// Why the package in the folder `dir` cannot carry a signature: a file-reading operation without
// a SHA-256 digest, or a file that does not match its digest. Null when it can.
Error CheckPackageDigests(const std::string& dir);

// What verifying an archive found.
struct Verification {
  bool verified = false;
  std::vector<std::string> lines;  // what was checked, or why it is not verified
};

// Verifies the archive as the installer does under "Require" with `keys`, then checks every file
// digest the manifest names. Fails only when the archive cannot be read.
Result<Verification> VerifyArchive(const std::string& archive, const engine::TrustedKeys& keys);

// Adds or replaces the signature of the archive with the key in `keyFile`; the archive is written
// anew from its content (as build writes archives) with "manifest.json.sig" in it. Refuses, with
// `refused` set, an archive whose file operations lack SHA-256 digests or whose files do not
// match them.
Error SignArchive(const std::string& archive, const std::string& keyFile, bool* refused);

}  // namespace kestrane::pack
