// The stand-in agent core, run as the real binary against real database files and sockets.
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/process/run.h"
#include "run/pipe/pipe.h"
#include "settings/version/reader.h"
#include "store/records.h"
#include "store/sqlite_service.h"
#include "support/agent_core_db.h"
#include "tests/support/scoped_temp_dir.h"
#include "tests/support/test_files.h"

namespace kestrane {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using testing::ReadFile;

// The build puts the binary's path in AGENT_CORE_SIM.
std::string SimPath() { return AGENT_CORE_SIM; }

// Runs the binary at `path` with a 20 second limit. A failed launch is a test failure and yields
// an empty Captured, so callers can go on checking.
process::Captured Sim(std::vector<std::string> args, const std::string& path = SimPath()) {
  process::Command command;
  command.path = path;
  command.args = std::move(args);
  process::RunOptions limits;
  limits.timeLimit = std::chrono::seconds(20);
  Result<process::Captured> run = process::Run(std::move(command), limits);
  EXPECT_TRUE(run.ok()) << run.error().Text();
  return run.ok() ? *run : process::Captured{};
}

class AgentCoreSimTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Every test starts from a tree laid out under its fresh folder with agent version 4.5.6; init
    // prints the agent root, root/Ovandrelith, on one line.
    process::Captured init = Sim({"init", root(), "--agent-version", "4.5.6"});
    ASSERT_TRUE(init.status.Success()) << init.err;
    ASSERT_EQ(init.out, agentRoot().string() + "\n");
  }

  std::string root() const { return dir_.Path().string(); }
  fs::path agentRoot() const { return dir_.Path() / "Ovandrelith"; }
  std::string database() const { return (agentRoot() / "db" / "agent_packages_status.db").string(); }

  // The rows the program itself reads, through its own database service.
  template <class R>
  std::vector<R> ProgramReads(std::string_view condition, std::string_view argument) {
    // Reads through the program's own database service, so the test checks what the program will
    // see; Init and Close must return no error.
    store::SqliteService service(std::make_shared<const store::Config>(store::Config{database()}));
    std::vector<R> rows;
    EXPECT_FALSE(service.Init());
    Error err = service.GetWhere(0, condition, argument, &rows);
    EXPECT_FALSE(err) << err.Text();
    EXPECT_FALSE(service.Close());
    return rows;
  }

  testing::ScopedTempDir dir_;
};

TEST_F(AgentCoreSimTest, InitLaysOutTheAgentTree) {
  for (const char* dir : {"kestrane", "db", "config", "agentcore"}) {
    EXPECT_TRUE(fs::is_directory(agentRoot() / dir)) << dir;
  }
  // init leaves exactly one Kestrane row, with InProgress set to 1.
  const auto flags = ProgramReads<store::KestraneStatus>("application_name = ?", "Kestrane");
  ASSERT_EQ(flags.size(), 1u);
  EXPECT_EQ(flags[0].InProgress, 1);

  const auto core = nlohmann::json::parse(ReadFile(agentRoot() / "config" / "platform_agent_core_cfg.json"));
  for (const char* key : {"EndpointID", "AgentServiceURL", "HeartbeatServiceSecureURL", "HeartbeatServiceURL"}) {
    EXPECT_FALSE(core.at(key).get<std::string>().empty()) << key;
  }
  const auto plugin = nlohmann::json::parse(ReadFile(agentRoot() / "config" / "platform_agent_plugin_cfg.json"));
  // PluginsLocation must hold more than three elements.
  EXPECT_GT(plugin.at("PluginsLocation").size(), 3u);
}

TEST_F(AgentCoreSimTest, InstalledAgentCoreAnswersVersion) {
  const std::string executable = (agentRoot() / "agentcore" / "platform-agent-core").string();
  // The copy installed under agentcore is run under the agent core's name and must answer Version.
  process::Captured version = Sim({"Version"}, executable);
  ASSERT_TRUE(version.status.Success()) << version.err;
  // Like the agent core's record, the output has no line break after the JSON.
  ASSERT_NE(version.out.back(), '\n');
  const auto record = nlohmann::ordered_json::parse(version.out);
  std::vector<std::string> keys;
  for (const auto& [key, value] : record.items()) keys.push_back(key);
  // ordered_json keeps the keys in written order, so this checks the order as well as the set.
  EXPECT_EQ(keys, (std::vector<std::string>{"name", "file_version", "product_version", "lastModifiedOn",
                                            "build_sha", "compiled_on", "running_since"}));
  EXPECT_EQ(record["name"], "platform-agent-core");
  EXPECT_EQ(record["product_version"], "4.5.6");
  EXPECT_EQ(record["file_version"], "4.5.6.0");
  EXPECT_EQ(record["lastModifiedOn"], "0001-01-01T00:00:00Z");

  // The program's own reader, as manifest validation asks it.
  Result<std::string> read = settings::version::GetExecutableVersion("tx", executable);
  ASSERT_TRUE(read.ok()) << read.error().Text();
  // The reader reports 4.5.6, the product_version, not the four-part file_version.
  EXPECT_EQ(*read, "4.5.6");

  // A broken agent core: the settings beside the executable make it fail.
  std::ofstream(executable + ".sim.json") << R"({"product_version": "4.5.6", "exit_code": 7})";
  // A .sim.json file beside the executable makes Version exit with its exit_code and print
  // nothing.
  process::Captured broken = Sim({"Version"}, executable);
  EXPECT_EQ(broken.status.code, 7);
  EXPECT_EQ(broken.out, "");
}

TEST_F(AgentCoreSimTest, EnqueuedVersionIsWhatTheProgramReads) {
  const std::string zip = dir_.File("agent.zip");
  // The zip only has to exist; its content is the two letters PK.
  std::ofstream(zip) << "PK";
  std::ofstream(dir_.File("profile.json")) << R"({"ProfileID": "p1"})";
  // The second package names a zip that does not exist. The enqueue still succeeds with a warning,
  // and the uninstall row gets the type tool.
  process::Captured enqueue = Sim({"enqueue", root(), "--version", "1.0.10", "--manifest-type", "v2",
                                   "--transaction-id", "tx-42", "--package",
                                   "name=agent,zip=" + zip + ",type=LRP", "--package",
                                   "name=old,zip=" + dir_.File("gone.zip") + ",operation=uninstall",
                                   "--profile", "p1=" + dir_.File("profile.json")});
  ASSERT_TRUE(enqueue.status.Success()) << enqueue.err;
  EXPECT_NE(enqueue.err.find("gone.zip of package old does not exist"), std::string::npos) << enqueue.err;

  // Only the newly queued installation is in progress.
  const auto installations = ProgramReads<store::InstallationStatus>("status IN (?)", "INPROGRESS");
  ASSERT_EQ(installations.size(), 1u);
  EXPECT_EQ(installations[0].Version, "1.0.10");
  EXPECT_EQ(installations[0].TransactionID, "tx-42");
  EXPECT_EQ(installations[0].ManifestTypeVersion, "v2");
  EXPECT_FALSE(installations[0].MessageID.empty());

  const auto packages = ProgramReads<store::PackageInstallationStatus>("manifest_version = ?", "1.0.10");
  ASSERT_EQ(packages.size(), 2u);
  // The rows are expected in the order of the --package options.
  EXPECT_EQ(packages[0].Name, "agent");
  EXPECT_EQ(packages[0].Type, "LRP");
  // Without a status= key the package is queued as DOWNLOAD_SUCCESS, with operation install.
  EXPECT_EQ(packages[0].Status, "DOWNLOAD_SUCCESS");
  EXPECT_EQ(packages[0].Operation, "install");
  EXPECT_EQ(packages[0].InstallerPath, zip);
  EXPECT_EQ(packages[1].Operation, "uninstall");
  EXPECT_EQ(packages[1].Type, "tool");

  const auto profiles = ProgramReads<store::ProfileInstallationStatuses>("manifest_version = ?", "1.0.10");
  ASSERT_EQ(profiles.size(), 1u);
  // The profile is stored as the file's text, unchanged.
  EXPECT_EQ(profiles[0].ProfileDetails, R"({"ProfileID": "p1"})");

  // Laying out the tree again keeps the queue.
  ASSERT_TRUE(Sim({"init", root()}).status.Success());
  EXPECT_EQ(ProgramReads<store::PackageInstallationStatus>("manifest_version = ?", "1.0.10").size(), 2u);
}

// One invalid enqueue: its extra arguments and a piece of the expected error text; the name labels
// the test instance.
struct RefusedCase {
  std::string name;
  std::vector<std::string> args;  // after "enqueue <root> --version 2.0"
  std::string error;
  // Makes gtest print the case's name instead of its bytes.
  friend void PrintTo(const RefusedCase& c, std::ostream* out) { *out << c.name; }
};

class EnqueueRefusedTest : public AgentCoreSimTest, public ::testing::WithParamInterface<RefusedCase> {};

TEST_P(EnqueueRefusedTest, NothingIsWritten) {
  std::ofstream(dir_.File("bad.json")) << "{not json";
  std::vector<std::string> args = {"enqueue", root(), "--version", "2.0"};
  for (std::string arg : GetParam().args) {
    // Only the first "@DIR@" in an argument is replaced with the temp root, so profile paths can
    // point into this test's folder.
    const std::size_t at = arg.find("@DIR@");
    if (at != std::string::npos) arg.replace(at, 5, root());
    args.push_back(arg);
  }
  process::Captured run = Sim(args);
  EXPECT_EQ(run.status.code, 1);
  EXPECT_NE(run.err.find(GetParam().error), std::string::npos) << run.err;
  // No installation row may be left for 2.0, not even in SamePackageTwice, where the first package
  // was valid and only the second fails.
  EXPECT_TRUE(ProgramReads<store::InstallationStatus>("version = ?", "2.0").empty());
}

// Each instance is named after its case, as in EnqueueRefusedTest/Specs/MissingZip.
INSTANTIATE_TEST_SUITE_P(
    Specs, EnqueueRefusedTest,
    ::testing::Values(
        RefusedCase{"MissingZip", {"--package", "name=a"}, "name and zip are required"},
        RefusedCase{"UnknownKey", {"--package", "name=a,zip=/a.zip,colour=red"}, "unknown key \"colour\""},
        RefusedCase{"NotKeyValue", {"--package", "a.zip"}, "is not key=value"},
        RefusedCase{"SamePackageTwice", {"--package", "name=a,zip=/a.zip", "--package", "name=a,zip=/b.zip"}, "UNIQUE constraint failed"},
        RefusedCase{"ProfileNotJson", {"--profile", "p=@DIR@/bad.json"}, "is not JSON"},
        RefusedCase{"ProfileMissing", {"--profile", "p=@DIR@/none.json"}, "cannot read profile"}),
    [](const ::testing::TestParamInfo<RefusedCase>& info) { return info.param.name; });

TEST_F(AgentCoreSimTest, ListenerAnswersTheDoneMessage) {
  const std::string socket = dir_.File("installerpipe");
  auto listener = std::async(std::launch::async, [&] {
    // The listener runs in its own thread with a 15 second limit and answers with status 503 and
    // request id abc.
    return Sim({"listen", "--socket", socket, "--status", "503", "--request-id", "abc", "--timeout", "15"});
  });
  // The socket file appears once the listener accepts connections.
  for (int i = 0; i < 500 && !fs::exists(socket); ++i) std::this_thread::sleep_for(milliseconds(10));
  Result<std::unique_ptr<plugin::FdStream>> stream = run::pipe::DialPipe(socket, milliseconds(2000));
  ASSERT_TRUE(stream.ok()) << stream.error().Text();
  std::shared_ptr<plugin::FdStream> shared = std::move(stream).value();
  shared->SetDeadline(plugin::DeadlineAfter(milliseconds(10000)));
  run::pipe::Client client(std::make_unique<plugin::ClientHTTP>(shared, shared));
  plugin::Response response;
  // SendToAgentCore returns an error, which must be empty; the request id comes back as the
  // response's TransactionID.
  ASSERT_FALSE(client.SendToAgentCore(plugin::PluginInfo{}, "/installcomplete", response));
  EXPECT_EQ(response.Status, 503);
  EXPECT_EQ(response.TransactionID, "abc");

  process::Captured run = listener.get();
  EXPECT_TRUE(run.status.Success()) << run.err;
  // The listener printed one JSON line for the request; the body is what the client sends for an
  // empty PluginInfo.
  const auto received = nlohmann::json::parse(run.out);
  EXPECT_EQ(received["method"], "POST");
  EXPECT_EQ(received["path"], "/installcomplete");
  EXPECT_EQ(received["body"], R"({"Name":"","Type":""})");
  EXPECT_FALSE(fs::exists(socket));  // removed on the way out
}

TEST_F(AgentCoreSimTest, ListenerEndsAtItsTimeLimitAndRefusesOtherFiles) {
  const std::string socket = dir_.File("installerpipe");
  process::Captured quiet = Sim({"listen", "--socket", socket, "--timeout", "0.2"});
  // With no client, 0.2 seconds pass and the sim exits 3 without leaving its socket behind.
  EXPECT_EQ(quiet.status.code, 3);
  EXPECT_NE(quiet.err.find("no done message within 0.2s"), std::string::npos) << quiet.err;
  EXPECT_FALSE(fs::exists(socket));

  // A regular file at the socket path is refused with exit 1 and keeps its content.
  std::ofstream(socket) << "precious";
  process::Captured refused = Sim({"listen", "--socket", socket, "--timeout", "0.2"});
  EXPECT_EQ(refused.status.code, 1);
  EXPECT_NE(refused.err.find("not a socket"), std::string::npos) << refused.err;
  EXPECT_EQ(ReadFile(socket), "precious");
}

}  // namespace
}  // namespace kestrane
