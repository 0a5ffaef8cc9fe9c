/*
 * Tests the program's own installation step with real zip archives and the real status database;
 * only manifest processing is swapped for a recorder. InstallTest reuses the DriverTest fixture
 * but clears its install recorder and routes processing through RecordingManifests. That wrapper
 * hands each package to a RecordingManifestService, which notes the package name, the extracted
 * folder's name, the agent root and whether manifest.json was extracted. Tests then check that
 * list, the status columns read back in insertion order, the log and what is left on disk. Folders
 * extracted below the platform downloads folder are removed and others kept. Broken archives,
 * refused signatures and unusable paths mark their row and let the group go on, while
 * ErrQuitInstallation stops it.
 */
#include "run/install.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "common/crypto/ed25519.h"
#include "engine/processing.h"
#include "run/driver.h"
#include "tests/files/zip_builder.h"
#include "tests/support/program_config.h"
#include "tests/support/test_files.h"
#include "tests/run/driver_fixture.h"

namespace kestrane::run {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// Manifest processing's stand-in: notes the package it was given and what its directory held.
class RecordingManifestService final : public engine::Service {
 public:
  // seen points at the test's shared list, and dir is the folder the package was extracted into.
  RecordingManifestService(std::vector<std::string>& seen, std::string dir, std::string name, Error result)
      : seen_(seen), dir_(std::move(dir)), name_(std::move(name)), result_(std::move(result)) {}
  Error Process(std::string_view, const settings::RunValues& run) override {
    // The entry reads "<name> <folder name> root=<agent root>", plus " manifest" when the file
    // exists. The file is checked while processing runs, so the entry proves it was extracted
    // before the service ran.
    seen_.push_back(name_ + " " + fs::path(dir_).filename().string() + " root=" + run.agentRoot +
                    (fs::exists(dir_ + "/manifest.json") ? " manifest" : ""));
    // An unset result is an empty Error, which counts as success.
    return result_;
  }

 private:
  std::vector<std::string>& seen_;
  std::string dir_;
  std::string name_;
  Error result_;
};

// Real archives and real rows; only manifest processing is a recorder.
class InstallTest : public DriverTest {
 protected:
  void SetUp() override {
    DriverTest::SetUp();
    // With no install function, RecordingSteps calls PackageRunSteps::InstallPackages, so Run in
    // these tests extracts for real.
    steps_.install = nullptr;  // the installation step itself, not the fixture's recorder
    // Install and Run both read processing_, so both reach the recorder.
    processing_ = &manifests_;
    // Archives are written into these folders, and ZipBuilder does not create them.
    fs::create_directories(platform_);
    fs::create_directories(elsewhere_);
  }

  // A package row whose archive lies at `archive`.
  store::PackageInstallationStatus Package(const std::string& name, const std::string& archive,
                                           const std::string& operation = "install") {
    store::PackageInstallationStatus row;
    row.ManifestVersion = "1.0";
    row.Name = name;
    row.Type = "tool";
    // The row starts as ready to install; tests then read whether the step rewrote this status.
    row.Status = store::Status(store::kDownloadSuccess);
    row.Operation = operation;
    row.InstallerPath = archive;
    // EXPECT rather than ASSERT, because gtest's fatal assertions only compile in functions that
    // return void.
    EXPECT_NO_ERROR(agent_->Insert(row));
    return row;
  }

  static void WritePackage(const std::string& archive, bool withManifest = true) {
    testing::ZipBuilder zip;
    // This manifest text matches the one signed in the signature test.
    if (withManifest) zip.File("manifest.json", R"({"name":"x","operations":[]})");
    // The file gives every archive content besides the manifest, so archives without one are still
    // valid zips.
    zip.File("bin/tool", "#!/bin/sh\n", 0755);
    ASSERT_TRUE(zip.Write(archive));
  }

  Error Install(const std::vector<store::PackageInstallationStatus>& records) {
    // The package run's installation step is called directly, without the service stop and start
    // around it.
    return InstallPackages(records, "tx-install", run_, *processing_);
  }

  std::vector<std::string> Column(const std::string& column) {
    Result<std::vector<std::vector<std::string>>> rows =
        agent_->Rows("SELECT " + column + " FROM package_installation_statuses ORDER BY rowid");
    std::vector<std::string> values;
    // A failed query gives an empty vector, not an error.
    if (rows.ok())
      for (const auto& row : *rows) values.push_back(row.front());
    return values;
  }

  const std::string platform_ = tmp_.File("ovandrelith/downloads");  // letter case ignored
  const std::string elsewhere_ = tmp_.File("var/dl");
  std::vector<std::string> processed_;
  std::map<std::string, Error> results_;
  // The fixture's processing, but every package goes to a RecordingManifestService.
  struct RecordingManifests : engine::ProcessingStepsWrapper {
    RecordingManifests(engine::ProcessingSteps& target, InstallTest& test)
        : ProcessingStepsWrapper(target), test(test) {}
    std::unique_ptr<engine::Service> GetManifestService(const std::string& file, const std::string& dir,
                                                        const store::PackageInstallationStatus& record,
                                                        recovery::Journal*, files::FileSystem&,
                                                        const files::ExtractedDigests*) override {
      // The step asks for manifest.json only, so any other name fails the test.
      EXPECT_EQ(file, "manifest.json");
      // The [] lookup adds an empty Error for names without a result, meaning success.
      return std::make_unique<RecordingManifestService>(test.processed_, dir, record.Name, test.results_[record.Name]);
    }
    InstallTest& test;
  };
  RecordingManifests manifests_{programSteps_, *this};
};

TEST_F(InstallTest, AFolderBelowThePlatformIsRemovedAndOneElsewhereKept) {
  WritePackage(platform_ + "/inside.zip");
  WritePackage(elsewhere_ + "/outside.zip");
  // Both folders are processed, so only their location decides removal.
  EXPECT_NO_ERROR(Install({Package("inside", platform_ + "/inside.zip"), Package("outside", elsewhere_ + "/outside.zip")}));
  EXPECT_THAT(processed_,
              ElementsAre("inside inside root=" + root_ + " manifest", "outside outside root=" + root_ + " manifest"));
  // The extraction folder below the platform goes after processing, but the archive beside it
  // stays.
  EXPECT_FALSE(fs::exists(platform_ + "/inside"));
  EXPECT_TRUE(fs::exists(elsewhere_ + "/outside/bin/tool"));
  EXPECT_TRUE(fs::exists(platform_ + "/inside.zip"));
}

TEST_F(InstallTest, BrokenPackagesRecordTheirFailureAndTheGroupGoesOn) {
  WritePackage(platform_ + "/truncated.zip");
  const auto size = fs::file_size(platform_ + "/truncated.zip");
  // Cutting the file to half its size keeps the name but breaks the zip.
  fs::resize_file(platform_ + "/truncated.zip", size / 2);
  WritePackage(platform_ + "/bare.zip", false);
  WritePackage(platform_ + "/removal.zip", false);
  WritePackage(platform_ + "/good.zip");

  // missing.zip was never written, so unzipping fails before extraction.
  EXPECT_NO_ERROR(Install({Package("missing", platform_ + "/missing.zip"),
                           Package("truncated", platform_ + "/truncated.zip"), Package("bare", platform_ + "/bare.zip"),
                           Package("removal", platform_ + "/removal.zip", "uninstall"),
                           Package("good", platform_ + "/good.zip")}));

  // Only good reaches processing. The other four fail before any manifest service is made.
  EXPECT_THAT(processed_, ElementsAre("good good root=" + root_ + " manifest"));
  // removal has the uninstall operation, so its failure status is UNINSTALL_FAILURE. good keeps
  // DOWNLOAD_SUCCESS because the recorder writes nothing.
  EXPECT_THAT(Column("status"), ElementsAre("INSTALL_FAILURE", "INSTALL_FAILURE", "INSTALL_FAILURE",
                                            "UNINSTALL_FAILURE", "DOWNLOAD_SUCCESS"));
  const std::vector<std::string> traces = Column("stack_trace");
  EXPECT_THAT(traces[0], StartsWith("KSFailedToUnzipError : failed to unzip " + platform_ + "/missing.zip; error "));
  EXPECT_THAT(traces[1], StartsWith("KSFailedToUnzipError : failed to unzip " + platform_ + "/truncated.zip; error "));
  // rfind with start 0 matches only at the front, so this is a prefix check that prints the whole
  // trace on failure.
  EXPECT_EQ(traces[2].rfind("FileSystem | FileNotFound |KSManifestFileNotFoundError : manifest.json file not found "
                            "under " + platform_ + "/bare : Error : stat " + platform_ + "/bare/manifest.json: no such "
                            "file or directory for ext: .zip", 0),
            0u)
      << traces[2];
  // An installation failure carries the installation codes, whatever its message names.
  EXPECT_THAT(Column("error_code"), ElementsAre("Err_Kestrane_Internal", "Err_Kestrane_Internal",
                                                "Err_Kestrane_Internal", "Err_Kestrane_Internal", "<NULL>"));
  // The bare package's failure also carries its sub-code.
  EXPECT_THAT(Column("sub_error_code")[2], "Err_Kestrane_InstallFailure");
  // The failure also stamps the time, so the column is no longer NULL.
  EXPECT_NE(Column("timestamp_utc")[2], "<NULL>");
  // Extracted folders below the platform go, also after a missing manifest.
  EXPECT_FALSE(fs::exists(platform_ + "/bare"));
  EXPECT_FALSE(fs::exists(platform_ + "/good"));
  // The package name and the unzip error reach the log as well as the row.
  EXPECT_THAT(Logs(), HasSubstr("KSPackageInstallError missing : Package installation failed, Error: KSFailedToUnzipError"));
}

TEST_F(InstallTest, AProcessingFailureIsLoggedAndTheFolderStillRemoved) {
  WritePackage(platform_ + "/first.zip");
  WritePackage(platform_ + "/second.zip");
  // The recorder returns this for first only.
  results_["first"] = Errorf("KSManifestValidationError : OS Error");
  EXPECT_NO_ERROR(Install({Package("first", platform_ + "/first.zip"), Package("second", platform_ + "/second.zip")}));
  // second is still processed after first fails, and Install returns no error.
  EXPECT_EQ(processed_.size(), 2u);
  // The folder goes even though processing failed.
  EXPECT_FALSE(fs::exists(platform_ + "/first"));
  EXPECT_THAT(Logs(), HasSubstr("KSPackageInstallError first : Package installation failed, Error: "
                                "KSManifestValidationError : OS Error"));
}

TEST_F(InstallTest, APackageThatTheSignaturePolicyRefusesIsInvalidAndNothingOfItRuns) {
  const crypto::Ed25519KeyPair author = *crypto::GenerateEd25519();
  fs::create_directories(tmp_.File("keys"));
  testing::WriteFile(tmp_.File("keys/author.pub"), author.publicKey);
  run_.config = testing::LoadProgramConfig(
      tmp_.File("cfg.json"), R"({"PackageSignature": {"Policy": "Require", "TrustedKeysDir": ")" + tmp_.File("keys") + R"("}})");
  WritePackage(platform_ + "/unsigned.zip");
  WritePackage(platform_ + "/removal.zip");
  const std::string manifest = R"({"name":"x","operations":[]})";
  // The signature covers the exact manifest bytes that go into signed.zip beside it.
  const std::string signature =
      crypto::EncodeSignatureText(*crypto::SignEd25519(*crypto::ReadEd25519PrivateKey(author.privateKey), manifest));
  ASSERT_TRUE(testing::ZipBuilder().File("manifest.json", manifest).File("manifest.json.sig", signature)
                  .Write(platform_ + "/signed.zip"));

  // removal is an uninstall without a signature file and is refused too.
  EXPECT_NO_ERROR(Install({Package("unsigned", platform_ + "/unsigned.zip"),
                           Package("removal", platform_ + "/removal.zip", "uninstall"),
                           Package("signed", platform_ + "/signed.zip")}));

  EXPECT_THAT(processed_, ElementsAre("signed signed root=" + root_ + " manifest"));
  // Refused packages become INVALID, not an install or uninstall failure.
  EXPECT_THAT(Column("status"), ElementsAre("INVALID", "INVALID", "DOWNLOAD_SUCCESS"));
  EXPECT_THAT(Column("stack_trace")[0],
              StartsWith("Internal | Operational | KSPackageSignatureError : Package signature refused for " + platform_ +
                         "/unsigned.zip: the package has no manifest.json.sig"));
  // The refused package's folder is removed too.
  EXPECT_FALSE(fs::exists(platform_ + "/unsigned"));
}

TEST_F(InstallTest, TheEndOfRunRequestStopsTheGroupAtThatPackage) {
  for (const char* name : {"one", "self", "three"}) WritePackage(platform_ + "/" + name + ".zip");
  // self's manifest service returns the end-of-run error.
  results_["self"] = Errorf("ErrQuitInstallation");
  Error err = Install({Package("one", platform_ + "/one.zip"), Package("self", platform_ + "/self.zip"),
                       Package("three", platform_ + "/three.zip")});
  EXPECT_EQ(err.Text(), "ErrQuitInstallation");
  // one and self were processed; three never was.
  ASSERT_EQ(processed_.size(), 2u);
  // No folder for three exists, so three was never extracted.
  EXPECT_FALSE(fs::exists(platform_ + "/three"));
  // The end request leaves every row at DOWNLOAD_SUCCESS, including the two that were processed.
  EXPECT_THAT(Column("status"), ElementsAre("DOWNLOAD_SUCCESS", "DOWNLOAD_SUCCESS", "DOWNLOAD_SUCCESS"));
  EXPECT_THAT(Logs(), HasSubstr("ErrQuitInstallation self : Stopping KS"));
}

TEST_F(InstallTest, AnArchivePathWithANulByteIsRefusedBeforeExtraction) {
  WritePackage(platform_ + "/victim.zip");
  // std::string keeps the bytes after the NUL. A C path API would see only victim.zip, so the
  // refusal must come before any such call.
  const std::string path = platform_ + "/victim.zip" + std::string(1, '\0') + "/x.zip";
  store::PackageInstallationStatus row = Package("victim", platform_ + "/victim.zip");
  row.InstallerPath = path;

  EXPECT_NO_ERROR(Install({row}));

  EXPECT_THAT(processed_, IsEmpty());
  EXPECT_THAT(Column("status"), ElementsAre("INSTALL_FAILURE"));
  EXPECT_THAT(Column("stack_trace")[0], HasSubstr("KSInvalidPathError : Refusing the path"));
  // platform_ still holds just victim.zip, so nothing was extracted.
  EXPECT_EQ(std::distance(fs::directory_iterator(platform_), fs::directory_iterator()), 1);
}

TEST_F(InstallTest, AnArchiveWithoutAPackageNameIsRefused) {
  // Each path's derived folder would be platform_ itself: the stem is empty for "/.zip" and its
  // ".." form, and "/." names the folder directly.
  for (const char* name : {"/.zip", "/sub/../.zip", "/."}) {
    WritePackage(platform_ + "/.zip");
    store::PackageInstallationStatus row = Package(std::string("nameless") + name, platform_ + name);
    EXPECT_NO_ERROR(Install({row}));
    // back() reads the row inserted in this pass, since rows accumulate across the loop.
    EXPECT_THAT(Column("stack_trace").back(), HasSubstr("would be the folder that holds the archive")) << name;
  }
  EXPECT_THAT(processed_, IsEmpty());
  // Nothing was unpacked straight into the platform folder.
  EXPECT_FALSE(fs::exists(platform_ + "/manifest.json"));
  EXPECT_FALSE(fs::exists(platform_ + "/bin"));
}

// A folder left by a run that was killed goes with the package; the platform folder, the
// agent root and a folder that holds one of them never do.
TEST_F(InstallTest, AStaleFolderGoesButNeverThePlatformFolderOrTheAgentRoot) {
  WritePackage(platform_ + "/stale.zip");
  std::ofstream(platform_ + "/stale/left-over.txt") << "from a killed run";
  EXPECT_NO_ERROR(Install({Package("stale", platform_ + "/stale.zip")}));
  // The folder named after the archive is gone after the install.
  EXPECT_FALSE(fs::exists(platform_ + "/stale"));

  const std::string root = platform_ + "/agent/root";
  fs::create_directories(root + "/config");
  // A copy of the run values whose agent root lies inside the platform folder.
  settings::RunValues run = run_;
  run.agentRoot = root;
  WritePackage(platform_ + "/agent/root.zip");
  WritePackage(platform_ + "/agent.zip");
  // root.zip would extract to the agent root itself, and agent.zip to the folder that holds it.
  // The package name is the archive suffix.
  for (const char* archive : {"/agent/root.zip", "/agent.zip"}) {
    EXPECT_NO_ERROR(InstallPackage("tx", run, *processing_, Package(archive, platform_ + archive)));
  }
  // Both protected folders keep what they held.
  EXPECT_TRUE(fs::exists(root + "/config"));
  // The manifest extracted into the root stays, showing the root folder was not removed.
  EXPECT_TRUE(fs::exists(root + "/manifest.json"));
}

TEST_F(InstallTest, ThePlatformFolderItselfIsKept) {
  // An archive named after the platform folder itself must not take the platform with it.
  const std::string platformRoot = tmp_.File("Ovandrelith");
  fs::create_directories(platformRoot + "/config");
  std::ofstream(platformRoot + "/config/platform_agent_core_cfg.json") << "{}";
  WritePackage(platformRoot + ".zip");
  EXPECT_NO_ERROR(Install({Package("platform", platformRoot + ".zip")}));
  // The package is processed once, and the existing config file survives.
  EXPECT_EQ(processed_.size(), 1u);
  EXPECT_TRUE(fs::exists(platformRoot + "/config/platform_agent_core_cfg.json"));
}

TEST_F(InstallTest, ARunInstallsEachGroupThroughTheInstallationStep) {
  for (const char* name : {"lrp", "tool", "vendor", "srp"}) WritePackage(platform_ + "/" + name + ".zip");
  Package("lrp", platform_ + "/lrp.zip");
  // Package always writes type tool, so the group types are set with SQL afterwards.
  ASSERT_NO_ERROR(agent_->Exec("UPDATE package_installation_statuses SET type = 'LRP' WHERE name = 'lrp'"));
  Package("tool", platform_ + "/tool.zip");
  Package("vendor", platform_ + "/vendor.zip");
  ASSERT_NO_ERROR(agent_->Exec("UPDATE package_installation_statuses SET type = 'package-vendor' WHERE name = 'vendor'"));
  Package("srp", platform_ + "/srp.zip");
  ASSERT_NO_ERROR(agent_->Exec("UPDATE package_installation_statuses SET type = 'SRP' WHERE name = 'srp'"));
  EXPECT_NO_ERROR(Run("v1"));
  // Audit packages come first in insertion order, then tool, then vendor after the restart, all
  // through the real step.
  EXPECT_THAT(processed_,
              ElementsAre("lrp lrp root=" + root_ + " manifest", "srp srp root=" + root_ + " manifest",
                          "tool tool root=" + root_ + " manifest", "vendor vendor root=" + root_ + " manifest"));
  EXPECT_THAT(Logs(), HasSubstr("Installing package new installer {Name:lrp Type:LRP}"));
}

TEST_F(InstallTest, AStatusThatCannotBeWrittenIsOnlyLogged) {
  // Only the run's status connection fails. agent_ keeps its own connection for inserting and
  // reading rows.
  ScopedOverride unreachable(store::NewStatusDBService, [this]() -> std::unique_ptr<store::Service> {
    return std::make_unique<store::SqliteService>(
        std::make_shared<const store::Config>(store::Config{tmp_.File("missing/dir/status.db")}));
  });
  // Unzipping fails and the failure cannot be written, yet Install returns no error.
  EXPECT_NO_ERROR(Install({Package("missing", platform_ + "/missing.zip")}));
  EXPECT_THAT(Logs(), HasSubstr("Failed to connect to sqlite to update package status"));
  // The row was never updated, so it still reads DOWNLOAD_SUCCESS.
  EXPECT_THAT(Column("status"), ElementsAre("DOWNLOAD_SUCCESS"));
}

}  // namespace
}  // namespace kestrane::run
