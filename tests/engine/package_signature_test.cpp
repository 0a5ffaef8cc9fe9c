// The signature check of packages on real archives, extracted as the program extracts them, with
// keys and signatures made by the code and by the openssl command line.
#include "engine/package_signature.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "common/crypto/base64.h"
#include "common/crypto/ed25519.h"
#include "common/seam.h"
#include "files/unzip.h"
#include "settings/config.h"
#include "tests/engine/processing_fixture.h"
#include "tests/files/zip_builder.h"
#include "tests/support/log_capture.h"
#include "tests/support/scoped_temp_dir.h"
#include "tests/support/shell.h"
#include "tests/support/test_files.h"

namespace kestrane::engine {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using testing::ReadFile;
using testing::WriteFile;

// 64 hex characters, the length of a SHA256 digest in hex; the checks below accept it by its form.
const std::string kSha256 = std::string(64, 'a');

// A manifest whose one operation adds monitor.conf with `hash` ("" for none).
std::string Manifest(const std::string& hash = kSha256, const std::string& type = "SHA256") {
  // Manifest("") gives an empty fileHash, which the unsigned tests use.
  return R"({"name": "monitor", "minimumAgentVersion": "1.0", "operations": [{"type": "File", "action": "Add",
             "name": "monitor.conf", "installationPath": "monitor", "fileHash": ")" +
         hash + R"(", "fileHashType": ")" + type + R"("}]})";
}

// Each Author generates its own Ed25519 key pair when built, so trusted_ and stranger_ hold
// different keys; the dereferences assume each crypto step succeeds.
struct Author {
  crypto::Ed25519KeyPair pair = *crypto::GenerateEd25519();
  std::string Sign(const std::string& manifest) const {
    // The manifest text is signed with the private key and encoded as the text of a signature
    // file.
    return crypto::EncodeSignatureText(*crypto::SignEd25519(*crypto::ReadEd25519PrivateKey(pair.privateKey), manifest));
  }
};

class PackageSignatureTest : public ::testing::Test {
 protected:
  // At first only trusted_'s public key is trusted, as author.pub; stranger_ is untrusted until a
  // test writes its key.
  void SetUp() override {
    fs::create_directories(keysDir_);
    WriteFile(keysDir_ + "/author.pub", trusted_.pair.publicKey);
  }

  // Builds the archive from `entries`, extracts it as the program does and checks it.
  Result<SignatureCheck> Check(SignaturePolicy policy, testing::ZipBuilder entries,
                               const std::function<void(const std::string&)>& afterExtraction = nullptr) {
    // The counter gives each archive a new name, so several Checks in one test do not reuse an
    // archive or its extraction folder.
    const std::string archive = tmp_ / ("pkg" + std::to_string(++packages_) + ".zip");
    EXPECT_TRUE(entries.Write(archive));
    // The extraction folder is derived from the archive path, as for real packages.
    const std::string dir = files::packageDirectoryOf(archive).dir;
    EXPECT_NO_ERROR(files::Unzip(fileSystem_, "tx", archive, dir, settings::kDefaultMaxExtractedSize));
    // The hook runs after extraction and before the check, so a test can change the extracted
    // files.
    if (afterExtraction) afterExtraction(dir);
    // The keys are read again on each call, so a key file written mid-test is seen by the next
    // Check.
    return CheckPackageSignature(policy, ReadTrustedKeys(keysDir_), archive, dir);
  }

  // An archive of `manifest` signed with `signature` ("" for no signature file) and its file.
  static testing::ZipBuilder Package(const std::string& manifest, const std::string& signature) {
    testing::ZipBuilder zip;
    zip.File("manifest.json", manifest).File("monitor.conf", "interval = 30\n");
    // "" leaves the signature file out entirely, while "\n" makes an empty one.
    if (!signature.empty()) zip.File("manifest.json.sig", signature);
    return zip;
  }

  // A refusal must be an error carrying both the shared prefix and the specific reason.
  static void ExpectRefused(const Result<SignatureCheck>& check, const std::string& reason) {
    ASSERT_FALSE(check.ok()) << reason;
    EXPECT_THAT(check.error().Text(), HasSubstr("Internal | Operational | KSPackageSignatureError : Package signature "
                                                "refused for "));
    EXPECT_THAT(check.error().Text(), HasSubstr(reason));
  }

  testing::ScopedTempDir tmp_;
  files::LocalFileSystem fileSystem_;
  const std::string keysDir_ = tmp_ / "trusted-keys";
  Author trusted_, stranger_;
  int packages_ = 0;
};

TEST_F(PackageSignatureTest, RequireLetsInOnlyWhatATrustedKeyVerifies) {
  const std::string manifest = Manifest();
  // A verified result names the key file that verified it.
  Result<SignatureCheck> valid = Check(SignaturePolicy::kRequire, Package(manifest, trusted_.Sign(manifest)));
  ASSERT_TRUE(valid.ok()) << valid.error().Text();
  EXPECT_EQ(valid->trust, Trust::kVerified);
  EXPECT_EQ(valid->key, "author.pub");

  ExpectRefused(Check(SignaturePolicy::kRequire, Package(manifest, "")), "the package has no manifest.json.sig");
  // The packaged manifest differs from the signed one only in its hash, and that alone defeats the
  // trusted key; the message counts the trusted keys, here 1.
  ExpectRefused(Check(SignaturePolicy::kRequire, Package(Manifest(std::string(64, 'b')), trusted_.Sign(manifest))),
                "manifest.json.sig is not verified by any of the 1 trusted keys in " + keysDir_);
  ExpectRefused(Check(SignaturePolicy::kRequire, Package(manifest, stranger_.Sign(manifest))),
                "is not verified by any of the 1 trusted keys");
  // Rotation: the new key beside the old one; either verifies.
  WriteFile(keysDir_ + "/next.pub", stranger_.pair.publicKey);
  // Once next.pub is added, stranger_'s signature verifies, and the key that did it is reported.
  Result<SignatureCheck> rotated = Check(SignaturePolicy::kRequire, Package(manifest, stranger_.Sign(manifest)));
  ASSERT_TRUE(rotated.ok());
  EXPECT_EQ(rotated->key, "next.pub");
}

TEST_F(PackageSignatureTest, ASignatureOfTheOpensslCommandLineIsVerified) {
  const std::string manifest = Manifest();
  WriteFile(tmp_ / "manifest.json", manifest);
  // openssl makes a key, writes its public PEM into the trusted folder, signs the raw bytes of the
  // same manifest and prints Base64 on one line (-A).
  testing::ShellOutput made = testing::Shell(
      "cd '" + tmp_.Path().string() + "' && openssl genpkey -algorithm ed25519 -out cli.key && "
      "openssl pkey -in cli.key -pubout -out trusted-keys/cli.pub && "
      "openssl pkeyutl -sign -rawin -inkey cli.key -in manifest.json | openssl base64 -A");
  ASSERT_EQ(made.status, 0);
  // A newline is appended as a signature file ends, so the reader must accept it.
  Result<SignatureCheck> check = Check(SignaturePolicy::kRequire, Package(manifest, made.out + "\n"));
  ASSERT_TRUE(check.ok()) << check.error().Text();
  // Two keys are now trusted, and cli.pub is the one reported.
  EXPECT_EQ(check->key, "cli.pub");
}

TEST_F(PackageSignatureTest, BadSignatureFilesAndAmbiguousArchivesAreRefused) {
  const std::string manifest = Manifest();
  const std::string signature = trusted_.Sign(manifest);
  // Each case is refused under both Require and Warn: a malformed signature file or an ambiguous
  // archive is not softened into "unsigned". "short" decodes to 5 bytes against 64, and 10 << 20
  // bytes exceeds the 4096-byte cap.
  const struct {
    const char* name;
    testing::ZipBuilder zip;
    std::string reason;
  } cases[] = {
      {"empty", Package(manifest, "\n"), "manifest.json.sig is empty"},
      {"not Base64", Package(manifest, "@@@@\n"), "manifest.json.sig is not Base64"},
      {"wrong length", Package(manifest, crypto::Base64Encode("short") + "\n"), "holds 5 bytes, not the 64"},
      {"10 MB", Package(manifest, std::string(10 << 20, 'A')), "file is larger than 4096 bytes"},
      {"a folder", Package(manifest, "").Directory("manifest.json.sig/"), "is a directory"},
      {"two in letter case", Package(manifest, signature).File("MANIFEST.JSON.SIG", signature),
       "the archive holds 2 signature files [manifest.json.sig MANIFEST.JSON.SIG]"},
      {"one in letter case", Package(manifest, "").File("Manifest.json.sig", signature),
       "the signature file is named \"Manifest.json.sig\", not \"manifest.json.sig\""},
      {"manifest twice", Package(manifest, signature).File("./manifest.json", manifest),
       "the archive holds manifest.json 2 times"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ExpectRefused(Check(SignaturePolicy::kRequire, c.zip), c.reason);
    ExpectRefused(Check(SignaturePolicy::kWarn, c.zip), c.reason);
  }
  // The symbolic link is placed after extraction and points outside the folder; it is refused even
  // though its target holds a valid signature.
  ExpectRefused(Check(SignaturePolicy::kRequire, Package(manifest, ""),
                      [&](const std::string& dir) {
                        WriteFile(tmp_ / "elsewhere.sig", signature);
                        fs::create_symlink(tmp_ / "elsewhere.sig", dir + "/manifest.json.sig");
                      }),
                "manifest.json.sig is a symbolic link");
}

TEST_F(PackageSignatureTest, ASignedManifestCarriesTheSha256OfEveryFileItReads) {
  // Each case is signed by the trusted key, so any refusal comes from the operations alone.
  const auto signedPackage = [&](const std::string& operation) {
    const std::string manifest = R"({"name": "x", "minimumAgentVersion": "1.0", "operations": [)" + operation + "]}";
    return Check(SignaturePolicy::kRequire, Package(manifest, trusted_.Sign(manifest)));
  };
  // A lower-case "sha256" type is accepted, as the verified cases show.
  const std::string hash = R"("fileHash": ")" + kSha256 + R"(", "fileHashType": "sha256")";
  // Per the expected outcomes: an operation that reads a package file needs a SHA256 fileHash, and
  // a template may not supply the hash or its type, nor the action of a Remove. A template on Name
  // alone passes, as do a folder Add, a Remove, a Service Start and a Download without any hash.
  const struct {
    std::string operation;
    std::string reason;  // empty: verified
  } cases[] = {
      {R"({"type": "File", "action": "Execute", "name": "install.sh"})",
       "the signed manifest's operations[0] reads \"install.sh\" of the package without a SHA256 fileHash"},
      {R"({"type": "File", "action": "Add", "name": "a", "fileHash": "0cc175b9c0f1b6a831c399e269772661"})",
       "reads \"a\" of the package without a SHA256 fileHash (fileHashType \"\")"},
      {R"({"type": "Configuration", "action": "Add", "name": "d.json", "fileHash": "abc", "fileHashType": "SHA256"})",
       "has a fileHash \"abc\" that is no SHA256 digest"},
      {R"({"type": "File", "action": "Execute", "name": "i.sh", )" + hash + R"(, "templateFields": {"FileHash": "V"}})",
       "takes its fileHash or fileHashType from a template"},
      {R"({"type": "File", "action": "Remove", "name": "i.sh", "templateFields": {"Action": "V"}})",
       "without a SHA256 fileHash"},
      {R"({"type": "File", "action": "Execute", "name": "i.sh", )" + hash + R"(, "templateFields": {"Name": "V"}})", ""},
      {R"({"type": "File", "action": "Add", "name": "bin/"}, {"type": "File", "action": "Remove", "name": "x"},
          {"type": "Service", "action": "Start", "name": "s"}, {"type": "File", "action": "Download", "name": "d"})",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.operation);
    Result<SignatureCheck> check = signedPackage(c.operation);
    if (c.reason.empty()) {
      ASSERT_TRUE(check.ok()) << check.error().Text();
      EXPECT_EQ(check->trust, Trust::kVerified);
    } else {
      ExpectRefused(check, c.reason);
    }
  }
  // The uninstall operations count as much.
  const std::string manifest = R"({"name": "x", "uninstallOperations": [{"type": "Configuration", "name": "d"}]})";
  // uninstallOperations are checked the same way, and the error names the failing index.
  ExpectRefused(Check(SignaturePolicy::kRequire, Package(manifest, trusted_.Sign(manifest))), "uninstallOperations[0]");
}

TEST_F(PackageSignatureTest, WarnLetsUnsignedPackagesInAndOffChecksNothing) {
  // An empty fileHash is allowed here because none of these manifests is verified.
  const std::string manifest = Manifest("");
  Result<SignatureCheck> unsigned_ = Check(SignaturePolicy::kWarn, Package(manifest, ""));
  ASSERT_TRUE(unsigned_.ok());
  EXPECT_EQ(unsigned_->trust, Trust::kUnsigned);
  EXPECT_THAT(unsigned_->notes, ::testing::ElementsAre("the package has no manifest.json.sig: it is installed unsigned"));
  // A signature that no trusted key verifies is refused as soon as there is a trusted key.
  ExpectRefused(Check(SignaturePolicy::kWarn, Package(manifest, stranger_.Sign(manifest))), "is not verified");
  // An unsigned archive with its manifest twice is as unsigned as any.
  Result<SignatureCheck> twice = Check(SignaturePolicy::kWarn, Package(manifest, "").File("./manifest.json", "{}"));
  // Under Warn, an unsigned archive holding its manifest twice gets a note, not the refusal it
  // gets when signed.
  ASSERT_TRUE(twice.ok());
  EXPECT_THAT(twice->notes, ::testing::Contains("the archive holds manifest.json 2 times"));

  // Off ignores even a signature file of garbage and reports kNotChecked.
  Result<SignatureCheck> off = Check(SignaturePolicy::kOff, Package(manifest, "garbage"));
  ASSERT_TRUE(off.ok());
  EXPECT_EQ(off->trust, Trust::kNotChecked);

  // Without any trusted key, "Warn" cannot check a signature and lets the package in unchecked;
  // "Require" refuses it.
  fs::remove_all(keysDir_);
  Result<SignatureCheck> unchecked = Check(SignaturePolicy::kWarn, Package(manifest, stranger_.Sign(manifest)));
  ASSERT_TRUE(unchecked.ok());
  // With no keys folder, Warn returns kUnsigned even for a signed package.
  EXPECT_EQ(unchecked->trust, Trust::kUnsigned);
  // Require tells an unreadable folder apart from an empty one (next case).
  ExpectRefused(Check(SignaturePolicy::kRequire, Package(manifest, trusted_.Sign(manifest))),
                "no trusted key can verify it: the trusted keys folder " + keysDir_ + " cannot be read");
  fs::create_directories(keysDir_);
  ExpectRefused(Check(SignaturePolicy::kRequire, Package(manifest, trusted_.Sign(manifest))),
                "no trusted key can verify it: the folder " + keysDir_ + " holds no trusted key");
}

TEST_F(PackageSignatureTest, TheTrustedKeysFolderSkipsWhatIsNoEd25519PublicKey) {
  // The shell puts an RSA public key, an Ed25519 private key and a self-signed certificate into
  // the folder, all with the .pub extension.
  testing::ShellOutput made = testing::Shell(
      "cd '" + keysDir_ + "' && openssl genpkey -algorithm rsa -pkeyopt rsa_keygen_bits:1024 -out rsa.key 2>/dev/null && "
      "openssl pkey -in rsa.key -pubout -out rsa.pub && rm rsa.key && "
      "openssl genpkey -algorithm ed25519 -out private.pub && "
      "openssl req -x509 -key private.pub -subj /CN=author -days 1 -out certificate.pub 2>/dev/null");
  ASSERT_EQ(made.status, 0);
  WriteFile(keysDir_ + "/garbage.pub", "not a key\n");
  WriteFile(keysDir_ + "/huge.pub", std::string(10 << 20, '-'));
  fs::create_directory(keysDir_ + "/folder.pub");
  WriteFile(keysDir_ + "/second.pub", stranger_.pair.publicKey);
  // notes.txt is ignored entirely: it is neither trusted nor listed as skipped.
  WriteFile(keysDir_ + "/notes.txt", "not looked at");

  const TrustedKeys keys = ReadTrustedKeys(keysDir_);
  EXPECT_NO_ERROR(keys.folderError);
  std::vector<std::string> files;
  for (const TrustedKey& key : keys.keys) files.push_back(key.file);
  // Only real Ed25519 public keys are kept, in name order.
  EXPECT_THAT(files, ::testing::ElementsAre("author.pub", "second.pub"));
  std::vector<std::string> skipped;
  for (const Error& err : keys.skipped) skipped.push_back(err.Text());
  // Each skipped .pub file yields one reason, in name order; huge.pub is rejected by the
  // 65536-byte size cap before it is parsed.
  EXPECT_THAT(skipped,
              ::testing::ElementsAre(keysDir_ + "/certificate.pub holds a certificate, not an Ed25519 public key "
                                                "(BEGIN PUBLIC KEY)",
                                     "read " + keysDir_ + "/folder.pub: is a directory",
                                     keysDir_ + "/garbage.pub holds no PEM block",
                                     "read " + keysDir_ + "/huge.pub: file is larger than 65536 bytes",
                                     keysDir_ + "/private.pub holds a private key, not an Ed25519 public key "
                                                "(BEGIN PUBLIC KEY)",
                                     keysDir_ + "/rsa.pub holds a RSA public key, not an Ed25519 one"));
  // Both a missing path and a regular file given as the folder set folderError.
  EXPECT_THAT(ReadTrustedKeys(tmp_ / "absent").folderError.Text(), HasSubstr("cannot be read"));
  EXPECT_THAT(ReadTrustedKeys(keysDir_ + "/notes.txt").folderError.Text(), HasSubstr("cannot be read"));
}

TEST_F(PackageSignatureTest, FilesAreHashedWhileExtractingWhenASignatureWillBeChecked) {
  const std::string signedArchive = tmp_ / "signed.zip";
  const std::string oddCase = tmp_ / "odd.zip";
  const std::string unsignedArchive = tmp_ / "unsigned.zip";
  ASSERT_TRUE(Package(Manifest(), "sig").Write(signedArchive));
  ASSERT_TRUE(testing::ZipBuilder().File("manifest.json", "{}").File("./Manifest.JSON.Sig", "sig").Write(oddCase));
  ASSERT_TRUE(Package(Manifest(), "").Write(unsignedArchive));
  struct Case {
    std::string policy, archive;
    bool hashes;
  };
  // "warn" in lower case and the unknown "Requried" both hash; oddCase counts as signed despite
  // its "./" prefix and letter case, which lets the check refuse it later; Off, an archive without
  // a signature and a missing archive do not hash.
  for (const Case& c : {Case{"Require", signedArchive, true}, Case{"warn", signedArchive, true},
                        Case{"Requried", oddCase, true}, Case{"Off", signedArchive, false},
                        Case{"Require", unsignedArchive, false}, Case{"Require", tmp_ / "missing.zip", false}}) {
    EXPECT_EQ(HashesWhileExtracting(c.policy, c.archive), c.hashes) << c.policy << " " << c.archive;
  }
}

TEST_F(PackageSignatureTest, TheProgramTakesPolicyAndFolderFromItsConfigurationAndLogs) {
  testing::LogCapture logs;
  settings::RunValues run;
  // With programDir set to tmp_, the default folder "trusted-keys" is keysDir_.
  run.programDir = tmp_.Path().string();
  const std::string manifest = Manifest();
  const std::string archive = tmp_ / "monitor.zip";
  ASSERT_TRUE(Package(manifest, trusted_.Sign(manifest)).Write(archive));
  ASSERT_NO_ERROR(files::Unzip(fileSystem_, "tx", archive, tmp_ / "monitor", settings::kDefaultMaxExtractedSize));
  // broken.pub is skipped and logged, and does not stop verification by author.pub.
  WriteFile(keysDir_ + "/broken.pub", "x");

  // The default: "Warn" with the folder "trusted-keys" beside the program.
  Result<Trust> trust = VerifyPackageSignature("tx-9", archive, tmp_ / "monitor", run);
  // The default policy is Warn.
  ASSERT_TRUE(trust.ok());
  EXPECT_EQ(*trust, Trust::kVerified);
  EXPECT_THAT(logs.Text(), HasSubstr("Package signature of " + archive + " verified by the trusted key author.pub"));
  EXPECT_THAT(logs.Text(), HasSubstr("trusted key skipped: " + keysDir_ + "/broken.pub holds no PEM block"));

  // A mistyped policy requires signatures; an unsigned package is then refused.
  run.config.PackageSignature = {"Requried", keysDir_};
  // Removing the signature from the extracted folder makes the package unsigned for the checks
  // below.
  fs::remove(tmp_ / "monitor/manifest.json.sig");
  // An unknown policy name is logged and treated as Require, so the unsigned package is refused.
  EXPECT_FALSE(VerifyPackageSignature("tx-9", archive, tmp_ / "monitor", run).ok());
  EXPECT_THAT(logs.Text(), HasSubstr("Unknown PackageSignature Policy \"Requried\"; signatures are required"));
  run.config.PackageSignature = {"warn", "trusted-keys"};
  // Lower-case "warn" lets the unsigned package in and logs a warning.
  EXPECT_EQ(*VerifyPackageSignature("tx-9", archive, tmp_ / "monitor", run), Trust::kUnsigned);
  EXPECT_THAT(logs.Text(), HasSubstr("WARN"));
  EXPECT_THAT(logs.Text(), HasSubstr("the package has no manifest.json.sig: it is installed unsigned"));
  run.config.PackageSignature = {"OFF", tmp_ / "absent"};
  // "OFF" in capitals turns checking off, so the absent keys folder does not matter.
  EXPECT_EQ(*VerifyPackageSignature("tx-9", archive, tmp_ / "monitor", run), Trust::kNotChecked);
}

}  // namespace
}  // namespace kestrane::engine
