// Signed packages through the real program: one run per policy, each with a package for every
// rule, the keys and one signature made by the openssl command line as an author's pipeline
// makes them, the others by the code.
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/checksum/checksum.h"
#include "common/crypto/ed25519.h"
#include "tests/support/sandbox/sandbox.h"
#include "tests/support/scoped_temp_dir.h"
#include "tests/support/shell.h"
#include "tests/support/test_files.h"

namespace kestrane::e2e {
namespace {

using nlohmann::json;
using testing::RunOutcome;
using testing::Sandbox;
namespace fs = std::filesystem;

// Feeds the string through a StringReader to the SHA-256 checksum service and returns the digest
// as a string, the form the fileHash key of an operation carries.
std::string Sha256(const std::string& content) {
  checksum::StringReader reader(content);
  return *checksum::GetService(checksum::kSHA256)->Calculate(reader);
}

// Gives no version, only what a signed package needs; the name is also the key PackageColumn looks
// up in the tests below.
json Manifest(const std::string& name, json operations) {
  return {{"manifest_version", "1.0"}, {"name", name}, {"minimumAgentVersion", "1.0.0"},
          {"operations", std::move(operations)}};
}

// An operation on the package file `name` with its SHA-256 digest ("" for none).
json FileOperation(const std::string& action, const std::string& name, const std::string& content,
                   json extra = json::object()) {
  // Every operation installs below "signed", which is why the tests look for results under
  // AgentRoot()/signed.
  json operation = {{"type", "File"}, {"action", action}, {"name", name}, {"installationPath", "signed"}};
  // Empty content leaves out both fileHash and fileHashType, so FileOperation("Execute",
  // "install.sh", "") is an Execute with no digest at all, as the undigested and vendor packages
  // need.
  if (!content.empty()) operation.update({{"fileHash", Sha256(content)}, {"fileHashType", "SHA256"}});
  // Merged last, so extra can add keys such as restoreOnFailure or override installationPath.
  operation.update(extra);
  return operation;
}

// The script of a package that must never run: it leaves `marker` behind.
std::string Evidence(const fs::path& marker) { return "#!/bin/sh\ntouch '" + marker.string() + "'\n"; }

// A signing key made by the code.
struct Key {
  // Each Key makes a fresh Ed25519 pair when it is constructed; the static accessors below build
  // each one once, so every package signed through the same accessor shares one key.
  crypto::Ed25519KeyPair pair = *crypto::GenerateEd25519();
  std::string Sign(const json& manifest) const {
    // Signs manifest.dump(2), the same two-space-indented text CommandLineKey writes to disk
    // before signing, so both kinds of key sign identical bytes for the same manifest.
    return crypto::EncodeSignatureText(
        *crypto::SignEd25519(*crypto::ReadEd25519PrivateKey(pair.privateKey), manifest.dump(2)));
  }
};

// The author's key pair and signatures as the openssl command line makes them.
class CommandLineKey {
 public:
  // Makes the private key in its own temporary directory and keeps the public key that `openssl
  // pkey -pubout` prints, in PEM form, as publicKey.
  CommandLineKey() {
    const testing::ShellOutput made =
        testing::Shell("cd '" + dir_.Path().string() + "' && openssl genpkey -algorithm ed25519 -out author.key && "
                       "openssl pkey -in author.key -pubout");
    // A failure here surfaces on the first Author() call, which SetUpTestSuite makes before any
    // run starts.
    if (made.status != 0) throw std::runtime_error("openssl cannot make a key");
    // Stored exactly as printed; Configure writes this text unchanged to trusted-keys/author.pub.
    publicKey = made.out;
  }
  // The runs arrange their sandboxes side by side; one signature at a time.
  std::string Sign(const json& manifest) const {
    // Every call reuses the one manifest.json in dir_, so two sandboxes signing at once would
    // overwrite each other's input; the lock makes each write-and-sign pair whole.
    std::lock_guard<std::mutex> lock(mutex_);
    testing::WriteFile(dir_ / "manifest.json", manifest.dump(2));
    // -rawin signs the file's bytes themselves, as Ed25519 requires, and base64 -A keeps the
    // signature on one line.
    const testing::ShellOutput signature = testing::Shell(
        "cd '" + dir_.Path().string() + "' && openssl pkeyutl -sign -rawin -inkey author.key -in manifest.json | "
        "openssl base64 -A");
    if (signature.status != 0) throw std::runtime_error("openssl cannot sign");
    // The base64 text plus a newline becomes the package's manifest.json.sig content.
    return signature.out + "\n";
  }
  // Public so Configure can write it into trusted-keys.
  std::string publicKey;

 private:
  // Holds author.key and manifest.json for the key's lifetime; the key is a static, so the
  // directory stays until the process ends.
  testing::ScopedTempDir dir_;
  // Mutable so that the const Sign can lock it.
  mutable std::mutex mutex_;
};

// A function-local static: initialised once even if several threads call this first, so the whole
// suite signs with one openssl key.
const CommandLineKey& Author() {
  static const CommandLineKey key;
  return key;
}
// Trusted through trusted-keys/second.pub, so its signatures verify just as the author's do.
const Key& SecondAuthor() {
  static const Key key;
  return key;
}
// Its public key is never written to trusted-keys, so its signatures verify against neither of the
// 2 trusted keys.
const Key& Stranger() {
  static const Key key;
  return key;
}

// The content every Add package installs and the Require test compares against.
constexpr const char* kConf = "interval = 30\n";

// A signed package that adds `name`.conf below signed/.
std::string SignedAdd(Sandbox& box, const std::string& name, const std::string& signature, const json& manifest) {
  // The signature and the manifest come in separately so that a test can sign one manifest and
  // ship another, as the changed packages do.
  return box.Package("tool", name, manifest, {{name + ".conf", kConf}, {"manifest.json.sig", signature}});
}

// One Add of `name`.conf with its digest, giving signed/`name`.conf on success.
json AddManifest(const std::string& name) { return Manifest(name, {FileOperation("Add", name + ".conf", kConf)}); }

// Trusts the author (in the default folder beside the program) and the second author, under
// the policy given.
void Configure(Sandbox& box, const std::string& policy) {
  // Puts the policy in the program's configuration, with ServiceOpPauseTimeSeconds set to 1.
  box.WriteAgentFile("kestrane/platform_kestrane_cfg.json",
                     json{{"ServiceOpPauseTimeSeconds", 1}, {"PackageSignature", {{"Policy", policy}}}}.dump());
  // Exactly two keys are trusted, which is where "any of the 2 trusted keys" in the refusal texts
  // comes from.
  box.WriteAgentFile("kestrane/trusted-keys/author.pub", Author().publicKey);
  box.WriteAgentFile("kestrane/trusted-keys/second.pub", SecondAuthor().pair.publicKey);
}

// One package per outcome under Require: two validly signed, one unsigned, one whose manifest
// changed after signing, one signed by an unknown key, one with a swapped installer, one with an
// undigested Execute, and one from package-vendor.
void ArrangeRequire(Sandbox& box) {
  Configure(box, "Require");
  const json valid = AddManifest("valid");
  const json second = AddManifest("second");
  const json changed = AddManifest("changed");
  // changedAfter differs from the signed manifest only in installationPath, so its signature no
  // longer matches, and nothing may appear under "elsewhere".
  json changedAfter = changed;
  changedAfter["operations"][0]["installationPath"] = "elsewhere";
  const json untrusted = AddManifest("untrusted");

  // The installer's digest is of a harmless script; the archive carries one that leaves evidence.
  const std::string harmless = "#!/bin/sh\nexit 0\n";
  // Validly signed, but the Execute digest is of `harmless` while the archive carries an evidence
  // script; restoreOnFailure on both operations lets the Add be undone when the digest check
  // fails.
  const json tampered = Manifest("tampered", {FileOperation("Add", "tampered.conf", kConf, {{"restoreOnFailure", true}}),
                                              FileOperation("Execute", "install.sh", harmless,
                                                            {{"restoreOnFailure", true}})});
  // Signed by a trusted key, yet refused, because its Execute runs a package file without a SHA256
  // fileHash.
  const json undigested = Manifest("undigested", {FileOperation("Execute", "install.sh", "")});
  // Queued under manifest version 3.0.0; the last package comes from package-vendor with no
  // signature, and Require refuses it like any other unsigned package.
  box.Enqueue("3.0.0",
              {SignedAdd(box, "valid", Author().Sign(valid), valid),
               SignedAdd(box, "second", SecondAuthor().Sign(second), second),
               box.Package("tool", "unsigned", AddManifest("unsigned"), {{"unsigned.conf", kConf}}),
               SignedAdd(box, "changed", Author().Sign(changed), changedAfter),
               SignedAdd(box, "untrusted", Stranger().Sign(untrusted), untrusted),
               box.Package("tool", "tampered", tampered,
                           {{"tampered.conf", kConf},
                            {"install.sh", Evidence(box.AgentRoot() / "tampered-ran")},
                            {"manifest.json.sig", Author().Sign(tampered)}}),
               box.Package("tool", "undigested", undigested,
                           {{"install.sh", Evidence(box.AgentRoot() / "undigested-ran")},
                            {"manifest.json.sig", SecondAuthor().Sign(undigested)}}),
               box.Package("package-vendor", "vendor", Manifest("vendor", {FileOperation("Execute", "setup.sh", "")}),
                           {{"setup.sh", Evidence(box.AgentRoot() / "vendor-ran")}})});
}

// Under Warn, the unsigned package's installer runs and leaves unsigned-ran, while a signature
// from an unknown key is still refused.
void ArrangeWarn(Sandbox& box) {
  Configure(box, "Warn");
  const json untrusted = AddManifest("untrusted");
  const json valid = AddManifest("valid");
  box.Enqueue("3.1.0", {box.Package("tool", "unsigned", Manifest("unsigned", {FileOperation("Execute", "install.sh", "")}),
                                    {{"install.sh", Evidence(box.AgentRoot() / "unsigned-ran")}}),
                        SignedAdd(box, "untrusted", Stranger().Sign(untrusted), untrusted),
                        SignedAdd(box, "valid", Author().Sign(valid), valid)});
}

// Under Off, "changed" carries the author's signature of a different manifest, and that mismatch
// must not stop it.
void ArrangeOff(Sandbox& box) {
  Configure(box, "Off");
  const json changed = AddManifest("changed");
  box.Enqueue("3.2.0", {SignedAdd(box, "changed", Author().Sign(AddManifest("other")), changed),
                        box.Package("tool", "unsigned", Manifest("unsigned", {FileOperation("Execute", "install.sh", "")}),
                                    {{"install.sh", Evidence(box.AgentRoot() / "unsigned-ran")}})});
}

// Holds the sandbox by unique_ptr, so the result can be returned from the task and kept in a
// shared_future while the tests still read that sandbox's tree and database.
struct Finished {
  std::unique_ptr<Sandbox> box;
  RunOutcome run;
};

class SignedPackages : public ::testing::Test {
 public:
  // Starts all three policies at once, each in its own sandbox on its own thread; each test then
  // blocks only on the run it reads, through Run(policy).
  static void SetUpTestSuite() {
    const std::map<std::string, void (*)(Sandbox&)> arrangements = {
        {"Require", ArrangeRequire}, {"Warn", ArrangeWarn}, {"Off", ArrangeOff}};
    // The keys first: the runs start together.
    Author();
    // The map iterates Off, Require, Warn in that order, but every run is launched before any is
    // awaited, so the order has no effect.
    for (const auto& [policy, arrange] : arrangements) {
      // std::launch::async forces a new thread; share() lets several tests get() the same result.
      Runs().emplace(policy, std::async(std::launch::async, [arrange = arrange] {
                       Finished finished{std::make_unique<Sandbox>(), {}};
                       arrange(*finished.box);
                       // Blocks this task until the program exits, so the future is ready only
                       // when the run is finished.
                       finished.run = finished.box->Run();
                       return finished;
                     }).share());
    }
  }
  // Clearing destroys the futures; an async result that was never collected is waited for here
  // before its sandbox is destroyed.
  static void TearDownTestSuite() { Runs().clear(); }

 protected:
  // at() throws for an unknown policy; get() returns a reference into the shared state that stays
  // valid until TearDownTestSuite.
  static const Finished& Run(const std::string& policy) { return Runs().at(policy).get(); }

  static std::string Status(const Finished& finished, const std::string& name) {
    return finished.box->PackageColumn(name, "status");
  }
  // The column argument is an SQL expression, and ifnull turns a NULL stack_trace into "" so that
  // Contains can run on it.
  static std::string Trace(const Finished& finished, const std::string& name) {
    return finished.box->PackageColumn(name, "ifnull(stack_trace, '')");
  }

 private:
  static std::map<std::string, std::shared_future<Finished>>& Runs() {
    static std::map<std::string, std::shared_future<Finished>> runs;
    return runs;
  }
};

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

TEST_F(SignedPackages, RequireInstallsOnlyWhatATrustedKeySigned) {
  const Finished& done = Run("Require");
  const Sandbox& box = *done.box;
  // Refused packages still leave an exit code of 0: a refusal only marks the package's row.
  ASSERT_EQ(done.run.exitCode, 0) << done.run.err;
  EXPECT_EQ(Status(done, "valid"), "INSTALL_SUCCESS") << done.run.log;
  EXPECT_EQ(box.ReadAgentFile("signed/valid.conf"), kConf);
  EXPECT_TRUE(Contains(done.run.log, "verified by the trusted key author.pub")) << done.run.log;
  EXPECT_EQ(Status(done, "second"), "INSTALL_SUCCESS");
  EXPECT_TRUE(Contains(done.run.log, "verified by the trusted key second.pub"));

  // "changed" and "untrusted" fail the same way, since neither signature verifies against a
  // trusted key; "undigested" names the operation index that is missing a digest.
  const std::map<std::string, std::string> refused = {
      {"unsigned", "the package has no manifest.json.sig"},
      {"changed", "manifest.json.sig is not verified by any of the 2 trusted keys"},
      {"untrusted", "manifest.json.sig is not verified by any of the 2 trusted keys"},
      {"undigested", "the signed manifest's operations[0] reads \"install.sh\" of the package without a SHA256 fileHash"},
      {"vendor", "the package has no manifest.json.sig"},
  };
  for (const auto& [name, reason] : refused) {
    SCOPED_TRACE(name);
    EXPECT_EQ(Status(done, name), "INVALID");
    // Every refusal shares the KSPackageSignatureError prefix before its own reason.
    EXPECT_TRUE(Contains(Trace(done, name), "KSPackageSignatureError : Package signature refused for ")) << Trace(done, name);
    EXPECT_TRUE(Contains(Trace(done, name), reason)) << Trace(done, name);
    EXPECT_FALSE(fs::exists(box.AgentRoot() / "signed" / (name + ".conf")));
    // Nothing of a refused package stays in the agent tree, not even its extraction.
    EXPECT_FALSE(fs::exists(box.AgentRoot() / "downloads" / name));
  }
  // The changed manifest's installationPath was never acted on.
  EXPECT_FALSE(fs::exists(box.AgentRoot() / "elsewhere"));
  EXPECT_FALSE(fs::exists(box.AgentRoot() / "undigested-ran"));
  EXPECT_FALSE(fs::exists(box.AgentRoot() / "vendor-ran"));

  // A file changed after signing fails its digest before it runs, and the package rolls back.
  EXPECT_EQ(Status(done, "tampered"), "INSTALL_FAILURE");
  // Here the signature passes, so the package is not INVALID: the checksum of install.sh fails
  // before it runs, and rollback removes tampered.conf.
  EXPECT_TRUE(Contains(Trace(done, "tampered"), "KSFileOperationChecksumError")) << Trace(done, "tampered");
  EXPECT_FALSE(fs::exists(box.AgentRoot() / "tampered-ran"));
  EXPECT_FALSE(fs::exists(box.AgentRoot() / "signed" / "tampered.conf"));
}

TEST_F(SignedPackages, WarnInstallsUnsignedPackagesWithAWarningButNotAForeignSignature) {
  const Finished& done = Run("Warn");
  ASSERT_EQ(done.run.exitCode, 0) << done.run.err;
  EXPECT_EQ(Status(done, "unsigned"), "INSTALL_SUCCESS") << done.run.log;
  EXPECT_TRUE(fs::exists(done.box->AgentRoot() / "unsigned-ran"));
  EXPECT_TRUE(Contains(done.run.log, "WARN")) << done.run.log;
  // The warning names the archive, unsigned.zip, and says the package goes on without a signature.
  EXPECT_TRUE(Contains(done.run.log, "unsigned.zip: the package has no manifest.json.sig: it is installed unsigned"));
  EXPECT_EQ(Status(done, "untrusted"), "INVALID");
  // Warn tolerates a missing signature, not one that fails to verify.
  EXPECT_TRUE(Contains(Trace(done, "untrusted"), "is not verified by any of the 2 trusted keys"));
  EXPECT_EQ(Status(done, "valid"), "INSTALL_SUCCESS");
}

TEST_F(SignedPackages, OffChecksNoSignature) {
  const Finished& done = Run("Off");
  ASSERT_EQ(done.run.exitCode, 0) << done.run.err;
  EXPECT_EQ(Status(done, "changed"), "INSTALL_SUCCESS") << done.run.log;
  EXPECT_EQ(Status(done, "unsigned"), "INSTALL_SUCCESS");
  EXPECT_TRUE(fs::exists(done.box->AgentRoot() / "unsigned-ran"));
  // Under Off, no "Package signature" text appears anywhere in the log, not even a warning.
  EXPECT_FALSE(Contains(done.run.log, "Package signature"));
}

}  // namespace
}  // namespace kestrane::e2e
