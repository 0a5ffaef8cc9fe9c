// kestrane-pack keygen, build --sign, sign, verify, and the signature findings of lint and try,
// with the openssl command line checking what the tool makes and making what it checks.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "tests/files/zip_builder.h"
#include "tests/pack/pack_tool.h"
#include "tests/support/scoped_temp_dir.h"
#include "tests/support/shell.h"
#include "tests/support/test_files.h"

namespace kestrane::testing {
namespace {

using ::testing::HasSubstr;
using Json = nlohmann::json;
namespace fs = std::filesystem;

const Json kManifest = Json::parse(R"({
  "manifest_version": "1.0", "name": "monitor", "minimumAgentVersion": "2.0.0",
  "operations": [
    {"type": "File", "action": "Add", "name": "monitor.conf", "installationPath": "monitor"},
    {"type": "File", "action": "Execute", "name": "install.sh"}
  ]
})");

const std::map<std::string, std::string> kFiles = {{"monitor.conf", "interval = 30\n"},
                                                   {"install.sh", "#!/bin/sh\nexit 0\n"}};

class PackSign : public ::testing::Test {
 protected:
  void SetUp() override {
    WritePackage(tmp_ / "monitor", kManifest, kFiles);
    ToolRun keygen = RunPack({"keygen", tmp_ / "author"});
    ASSERT_EQ(keygen.status, 0) << keygen.err;
    fs::create_directories(tmp_ / "keys");
    fs::copy_file(tmp_ / "author.pub", tmp_ / "keys/author.pub");
  }

  // The archive's one entry `name`, as unzip prints it.
  std::string Entry(const std::string& archive, const std::string& name) {
    return Shell("unzip -p '" + archive + "' '" + name + "'").out;
  }

  ScopedTempDir tmp_;
};

TEST_F(PackSign, KeygenWritesAPrivateKeyOnlyItsOwnerReadsAndNeverOverwritesOne) {
  EXPECT_EQ(ModeOf(tmp_ / "author.key") & 0777, 0600u);
  EXPECT_THAT(ReadFile(tmp_ / "author.key"), ::testing::StartsWith("-----BEGIN PRIVATE KEY-----\n"));
  // The command line reads both and derives the same public key.
  EXPECT_EQ(Shell("openssl pkey -in '" + (tmp_ / "author.key") + "' -pubout").out, ReadFile(tmp_ / "author.pub"));
  const std::string key = ReadFile(tmp_ / "author.key");
  ToolRun again = RunPack({"keygen", tmp_ / "author"});
  EXPECT_EQ(again.status, 2);
  EXPECT_THAT(again.err, HasSubstr("author.key exists already"));
  EXPECT_EQ(ReadFile(tmp_ / "author.key"), key);
}

TEST_F(PackSign, BuildSignsWhatTheCommandLineVerifiesAndVerifyChecksItAsTheInstallerDoes) {
  const std::string archive = tmp_ / "monitor.zip";
  ToolRun build = RunPack({"build", tmp_ / "monitor", "-o", archive, "--sign", tmp_ / "author.key"});
  ASSERT_EQ(build.status, 0) << build.out << build.err;
  EXPECT_THAT(build.out, HasSubstr("wrote " + archive + " (4 files, signed)"));

  WriteFile(tmp_ / "manifest.json", Entry(archive, "manifest.json"));
  WriteFile(tmp_ / "sig.b64", Entry(archive, "manifest.json.sig"));
  ShellOutput cli = Shell("cd '" + tmp_.Path().string() + "' && base64 -d sig.b64 > sig.bin && openssl pkeyutl "
                          "-verify -rawin -pubin -inkey author.pub -in manifest.json -sigfile sig.bin");
  EXPECT_THAT(cli.out, HasSubstr("Signature Verified Successfully"));

  ToolRun verified = RunPack({"verify", archive, "--keys-dir", tmp_ / "keys"});
  EXPECT_EQ(verified.status, 0) << verified.out << verified.err;
  EXPECT_EQ(verified.out, "signature: verified by the trusted key author.pub\n"
                          "files: every file the manifest names matches its SHA256 fileHash\nverified\n");
  EXPECT_EQ(RunPack({"verify", archive, "--key", tmp_ / "author.pub"}).status, 0);
  EXPECT_EQ(RunPack({"lint", archive, "--key", tmp_ / "author.pub"}).out, "");

  // Another author's key does not verify it.
  ASSERT_EQ(RunPack({"keygen", tmp_ / "stranger"}).status, 0);
  ToolRun foreign = RunPack({"verify", archive, "--key", tmp_ / "stranger.pub"});
  EXPECT_EQ(foreign.status, 1);
  EXPECT_THAT(foreign.out, HasSubstr("manifest.json.sig is not verified by any of the 1 trusted keys"));
  EXPECT_THAT(RunPack({"lint", archive, "--key", tmp_ / "stranger.pub"}).out,
              HasSubstr("manifest.json.sig: error: does not match the manifest under any of the 1 keys given"));
}

TEST_F(PackSign, AnArchiveChangedAfterSigningIsNotVerified) {
  const std::string archive = tmp_ / "monitor.zip";
  ASSERT_EQ(RunPack({"build", tmp_ / "monitor", "-o", archive, "--sign", tmp_ / "author.key"}).status, 0);
  const std::string manifest = Entry(archive, "manifest.json");
  const std::string signature = Entry(archive, "manifest.json.sig");
  const auto rebuilt = [&](const std::string& name, const std::string& manifestText, const std::string& installer) {
    const std::string path = tmp_ / name;
    EXPECT_TRUE(ZipBuilder()
                    .File("manifest.json", manifestText)
                    .File("manifest.json.sig", signature)
                    .File("monitor.conf", "interval = 30\n")
                    .File("install.sh", installer, 0755)
                    .Write(path));
    return path;
  };
  ToolRun file = RunPack({"verify", rebuilt("file.zip", manifest, "#!/bin/sh\nrm -rf /\n"), "--keys-dir", tmp_ / "keys"});
  EXPECT_EQ(file.status, 1);
  EXPECT_THAT(file.out, HasSubstr("files: operations[1] \"install.sh\" does not match its fileHash"));
  ToolRun changed = RunPack({"verify", rebuilt("manifest.zip", manifest + " ", "#!/bin/sh\nexit 0\n"), "--keys-dir",
                             tmp_ / "keys"});
  EXPECT_EQ(changed.status, 1);
  EXPECT_THAT(changed.out, HasSubstr("is not verified by any of the 1 trusted keys"));

  // Unreadable: not an archive, or keys that are no keys.
  WriteFile(tmp_ / "broken.zip", "PK\x03\x04 cut short");
  EXPECT_EQ(RunPack({"verify", tmp_ / "broken.zip", "--keys-dir", tmp_ / "keys"}).status, 2);
  EXPECT_EQ(RunPack({"verify", archive, "--key", tmp_ / "author.key"}).status, 2);
  EXPECT_EQ(RunPack({"verify", archive, "--keys-dir", tmp_ / "absent"}).status, 2);
  EXPECT_EQ(RunPack({"verify", archive}).status, 2);
}

TEST_F(PackSign, SignAddsOrReplacesTheSignatureOfAnArchiveBuiltElsewhere) {
  const std::string archive = tmp_ / "monitor.zip";
  ASSERT_EQ(RunPack({"build", tmp_ / "monitor", "-o", tmp_ / "signed.zip", "--sign", tmp_ / "author.key"}).status, 0);
  ASSERT_EQ(RunPack({"build", tmp_ / "monitor", "-o", archive}).status, 0);
  EXPECT_THAT(RunPack({"lint", archive}).out, HasSubstr("manifest.json.sig: warning: the package is unsigned"));
  EXPECT_EQ(RunPack({"verify", archive, "--keys-dir", tmp_ / "keys"}).status, 1);

  ToolRun signedRun = RunPack({"sign", archive, "--key", tmp_ / "author.key"});
  ASSERT_EQ(signedRun.status, 0) << signedRun.err;
  EXPECT_EQ(RunPack({"verify", archive, "--keys-dir", tmp_ / "keys"}).status, 0);
  // Built then signed is built signed, byte for byte; signed again with another key, replaced.
  EXPECT_EQ(ReadFile(archive), ReadFile(tmp_ / "signed.zip"));
  ASSERT_EQ(RunPack({"keygen", tmp_ / "next"}).status, 0);
  ASSERT_EQ(RunPack({"sign", archive, "--key", tmp_ / "next.key"}).status, 0);
  EXPECT_EQ(RunPack({"verify", archive, "--key", tmp_ / "next.pub"}).status, 0);
  EXPECT_EQ(RunPack({"verify", archive, "--key", tmp_ / "author.pub"}).status, 1);
  EXPECT_EQ(Shell("unzip -Z1 '" + archive + "'").out, "install.sh\nmanifest.json\nmanifest.json.sig\nmonitor.conf\n");

  // An archive whose installer has no digest, or a wrong one, is not signed.
  const std::string undigested = tmp_ / "undigested.zip";
  ASSERT_TRUE(ZipBuilder().File("manifest.json", kManifest.dump()).File("monitor.conf", "x").File("install.sh", "y")
                  .Write(undigested));
  ToolRun refused = RunPack({"sign", undigested, "--key", tmp_ / "author.key"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_THAT(refused.err, HasSubstr("cannot be signed: operations[0] reads \"monitor.conf\" of the package without a "
                                     "SHA256 fileHash"));
  EXPECT_EQ(Shell("unzip -Z1 '" + undigested + "'").out, "manifest.json\nmonitor.conf\ninstall.sh\n");
}

TEST_F(PackSign, BuildRefusesToSignAManifestWhoseFileComesFromATemplate) {
  Json manifest = kManifest;
  manifest["operations"][1]["templateFields"] = {{"Name", "INSTALLER"}};
  WritePackage(tmp_ / "templated", manifest, kFiles);
  ToolRun build = RunPack({"build", tmp_ / "templated", "-o", tmp_ / "t.zip", "--sign", tmp_ / "author.key"});
  EXPECT_EQ(build.status, 1);
  EXPECT_THAT(build.out, HasSubstr("manifest.json.sig: error: the package cannot be signed: operations[1] reads "
                                   "\"install.sh\" of the package without a SHA256 fileHash"));
  EXPECT_FALSE(fs::exists(tmp_ / "t.zip"));

  // A key kept in the package folder would be shipped with the package.
  ASSERT_EQ(RunPack({"keygen", tmp_ / "monitor/inside"}).status, 0);
  ToolRun inside = RunPack({"build", tmp_ / "monitor", "-o", tmp_ / "i.zip", "--sign", tmp_ / "monitor/inside.key"});
  EXPECT_EQ(inside.status, 2);
  EXPECT_THAT(inside.err, HasSubstr("lies in the package folder as inside.key"));
  EXPECT_FALSE(fs::exists(tmp_ / "i.zip"));
}

TEST_F(PackSign, TryWithTrustedKeysRequiresTheSignature) {
  ASSERT_EQ(RunPack({"build", tmp_ / "monitor", "-o", tmp_ / "signed.zip", "--sign", tmp_ / "author.key"}).status, 0);
  ASSERT_EQ(RunPack({"build", tmp_ / "monitor", "-o", tmp_ / "unsigned.zip"}).status, 0);
  ToolRun good = RunPack({"try", tmp_ / "signed.zip", "--keys-dir", tmp_ / "keys"});
  EXPECT_EQ(good.status, 0) << good.out << good.err;
  EXPECT_THAT(good.out, HasSubstr("status: INSTALL_SUCCESS"));
  ToolRun bad = RunPack({"try", tmp_ / "unsigned.zip", "--keys-dir", tmp_ / "keys"});
  EXPECT_EQ(bad.status, 1) << bad.out << bad.err;
  EXPECT_THAT(bad.out, HasSubstr("status: INVALID"));
  EXPECT_THAT(bad.out, HasSubstr("the package has no manifest.json.sig"));
  EXPECT_EQ(RunPack({"try", tmp_ / "signed.zip", "--keys-dir", tmp_ / "keys", "--fail-at", "0"}).status, 2);
}

}  // namespace
}  // namespace kestrane::testing
