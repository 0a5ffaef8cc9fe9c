// The real program in sandbox agent trees, with agent-core-sim as its agent core and real SysV
// services. Every run takes real time (service pauses of one second, the fixed waits of a stop
// and of the done message), so there are few of them, and they run side by side: the suite
// starts every scenario's run at once, and each test waits for its own and checks it.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iomanip>
#include <iostream>
#include <future>
#include <map>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/crypto/base64.h"
#include "common/crypto/crypto.h"
#include "common/format/format.h"
#include "tests/support/sandbox/sandbox.h"
#include "tests/support/http/test_server.h"
#include "tests/support/service/sysv_services.h"
#include "tests/support/test_files.h"

namespace kestrane::e2e {
namespace {

using nlohmann::json;
using testing::kPlatformService;
using testing::RunOutcome;
using testing::CoreLoad;
using testing::Sandbox;
namespace fs = std::filesystem;

json Manifest(const std::string& name, json operations, json extra = json::object()) {
  json manifest = {{"manifest_version", "1.0"}, {"name", name}, {"version", "1.2.0"},
                   {"minimumAgentVersion", "1.0.0"}, {"operations", std::move(operations)}};
  manifest.update(extra);
  return manifest;
}

json AddFile(const std::string& name, const std::string& path, bool restoreOnFailure = false) {
  return {{"type", "File"}, {"action", "Add"}, {"name", name}, {"installationPath", path},
          {"restoreOnFailure", restoreOnFailure}};
}

json RemoveFile(const std::string& name, const std::string& path) {
  return {{"type", "File"}, {"action", "Remove"}, {"name", name}, {"installationPath", path}};
}

json Service(const std::string& action, const std::string& name) {
  return {{"type", "Service"}, {"action", action}, {"name", name}};
}

json Configuration(const std::string& action, const std::string& delta, const std::string& target,
                   bool restoreOnFailure = false) {
  return {{"type", "Configuration"}, {"action", action},           {"name", delta},
          {"installationPath", target}, {"restoreOnFailure", restoreOnFailure}};
}

// A component's settings as the configuration merge writes them; packages change them.
constexpr const char* kPluginSettings =
    "{\n\t\"id\": 12345678901234567890,\n\t\"plugins\": [\n\t\t{\n\t\t\t\"interval\": 30,\n"
    "\t\t\t\"name\": \"disk\"\n\t\t},\n\t\t{\n\t\t\t\"name\": \"legacy\"\n\t\t}\n\t]\n}\n";

json Execute(const std::string& name, std::vector<std::string> arguments, json extra = json::object()) {
  json operation = {{"type", "File"}, {"action", "Execute"}, {"name", name}, {"arguments", std::move(arguments)}};
  operation.update(extra);
  return operation;
}

// Exit status 0 and nothing from the sanitizers, whatever the run did.
void ExpectCleanEnd(const RunOutcome& run) {
  EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
  EXPECT_EQ(run.err.find("Sanitizer"), std::string::npos) << run.err;
  EXPECT_EQ(run.err.find("runtime error"), std::string::npos) << run.err;
}

// The done message, exactly once, as the agent core expects it.
void ExpectDoneMessage(const RunOutcome& run) {
  ASSERT_EQ(run.received.size(), 1u) << run.log;
  EXPECT_EQ(run.received[0].value("method", ""), "POST");
  EXPECT_EQ(run.received[0].value("path", ""), "/installcomplete");
  EXPECT_EQ(run.received[0].value("body", ""), R"({"Name":"","Type":""})");
  EXPECT_NE(run.log.find("installation done sent to core"), std::string::npos) << run.log;
}

// A regular package that adds monitor/monitor.conf.
std::string OneFilePackage(Sandbox& box) {
  return box.Package("tool", "monitor", Manifest("monitor", {AddFile("monitor.conf", "monitor")}), {{"monitor.conf", "x"}});
}

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Has the dynamic loader record the libraries of the next run (LD_DEBUG), one file per process.
void RecordLoadedLibraries(Sandbox& box) {
  box.SetEnvironment("LD_DEBUG", "files");
  box.SetEnvironment("LD_DEBUG_OUTPUT", (box.AgentRoot().parent_path() / "loader").string());
}

// The loader's record of the program itself, without that of the scripts it ran.
std::string LoadedLibraries(const Sandbox& box) {
  std::string program;
  for (const auto& entry : fs::directory_iterator(box.AgentRoot().parent_path())) {
    if (!entry.path().filename().string().starts_with("loader.")) continue;
    const std::string text = testing::ReadFile(entry.path().string());
    if (Contains(text, "platform-kestrane")) program += text;
  }
  return program;
}

// A Configuration operation of a "2.0" manifest: applies the package's `patch` file to `target`.
json PatchFile(const std::string& patch, const std::string& target, bool restoreOnFailure = false) {
  return {{"type", "Configuration"}, {"action", "Add"}, {"name", patch}, {"installationPath", target},
          {"restoreOnFailure", restoreOnFailure}};
}

// The monitor's configuration before the patches: a list of plug-ins whose order may change.
constexpr const char* kMonitorJson = R"({"plugins": [{"name": "disk", "on": true}, {"name": "cpu", "on": true, "interval": 1.50}], "level": 2})";

// A profile document: its targets, modification time and deltas ("configurations").
std::string ProfileDocument(const std::string& id, json targets, const std::string& modified, json deltas) {
  return json{{"id", id}, {"targets", std::move(targets)}, {"modifiedTime", modified}, {"configurations", std::move(deltas)}}
      .dump();
}

json ProfileDelta(const std::string& package, const std::string& file, json patch) {
  return {{"packageName", package}, {"fileName", file}, {"patch", std::move(patch)}};
}

json SetMember(const std::string& path, json value) { return json::array({{{"op", "replace"}, {"path", path}, {"value", value}}}); }

constexpr const char* kGlobalProfile = "10000000-0000-0000-0000-000000000001";
constexpr const char* kSiteProfile = "20000000-0000-0000-0000-000000000002";
constexpr const char* kEndpointProfile = "30000000-0000-0000-0000-000000000003";
constexpr const char* kFailingProfile = "40000000-0000-0000-0000-000000000004";

// The starts and stops a service's script was asked for, repeats folded (a retried stop is one).
std::vector<std::string> ServiceActions(Sandbox& box, const std::string& service) {
  std::vector<std::string> actions;
  for (const std::string& call : box.Services().Calls(service)) {
    if ((call == "start" || call == "stop") && (actions.empty() || actions.back() != call)) actions.push_back(call);
  }
  return actions;
}

// The healthy agent core configuration that a package breaks.
constexpr const char* kHealthyCore = R"({
   "EndpointID": "e2e-endpoint-0001",
   "AgentServiceURL": "https://agent.example.invalid/agent",
   "HeartbeatServiceSecureURL": "https://heartbeat.example.invalid/secure",
   "HeartbeatServiceURL": "https://heartbeat.example.invalid/"
}
)";

// The management service of the web-function run: an HTTPS server on loopback whose
// certificate authority the program is given through SSL_CERT_FILE. It outlives every run.
testing::TestServer& ManagementService() {
  static testing::TestServer server;
  return server;
}

// The pass phrase of the agent's private key, handed to the program as its setting.
constexpr const char* kAgentKeyPassPhrase = "e2e key pass phrase";

// The agent's key pair; the private key text is what the agent core passes as argument 7.
struct AgentKeys {
  std::string privateKey;
  std::string publicKey;
};

const AgentKeys& Keys() {
  static const AgentKeys keys = [] {
    std::shared_ptr<crypto::CryptoMgr> manager = crypto::NewCryptoMgr({kAgentKeyPassPhrase});
    if (Error err = manager->GenerateKeys()) throw std::runtime_error(err.Text());
    Result<std::string> privateKey = manager->EncodePrivateKey();
    Result<std::string> publicKey = manager->EncodePublicKey();
    if (!privateKey.ok() || !publicKey.ok()) throw std::runtime_error("cannot encode the agent keys");
    return AgentKeys{*privateKey, *publicKey};
  }();
  return keys;
}

// The file the management service hands out for release 2.4.1, and its SHA-256 digest.
constexpr const char* kToolBinary = "Kestrane e2e tool 2.4.1\n";
constexpr const char* kToolBinarySha256 = "d267a1fc35aced51fa04b5b109caa21a809601758ba7dc51680dcaada42964b3";
constexpr const char* kReleasePath = "/webFunctions/endpoints/e2e-endpoint-0001/providers/builds/functions/release";

// The management service's web function at `functionPath` tells release 2.4.1, whose file it
// hands out with its SHA-256 side file.
void ServeRelease(testing::TestServer& service, const std::string& functionPath) {
  service.Serve(functionPath, R"({"release": "2.4.1"})");
  service.Serve("/releases/2.4.1/tool.bin", kToolBinary);
  service.Serve("/releases/2.4.1/tool.bin.SHA256", kToolBinarySha256);
}

// A WebFunction operation that puts the answer of the builds provider's `function` into the
// environment variable `variable`.
json ReleaseWebFunction(const std::string& function, const std::string& variable) {
  return {{"type", "File"},
          {"action", "WebFunction"},
          {"webFunction", {{"name", function}, {"provider", "builds"}, {"environmentVariable", variable}}}};
}

// A Download of the release's file into tool/, its address a template over the release in
// `variable`, its digest from the side file.
json ReleaseDownload(const testing::TestServer& service, const std::string& variable) {
  return {{"type", "File"},
          {"action", "Download"},
          {"name", "tool.bin"},
          {"installationPath", "../tool"},
          {"url", service.URL("/releases/{{.release}}/tool.bin")},
          {"fileHashType", "SHA256"},
          {"templateFields", {{"URL", variable}}}};
}

// The run that must show none of its secrets: a management service on plain HTTP, so that a
// proxy's Via header shows the route; tinyproxy with basic authentication for downloads (it
// takes letters, digits, "-", "." and "_" only); and, for web functions, a proxy that refuses
// every request with 407, so that the program falls back to a direct call after sending the
// agent's proxy credentials. All outlive every run.
testing::TestServer& SecretsService() {
  static testing::TestServer server(/*tls=*/false);
  return server;
}
constexpr const char* kDownloadProxyUser = "e2e-proxy-user";
constexpr const char* kDownloadProxyPassword = "Dl-pr0xy.s3cret_9f2c";
testing::Tinyproxy& DownloadProxy() {
  static testing::Tinyproxy proxy(kDownloadProxyUser, kDownloadProxyPassword);
  return proxy;
}
constexpr const char* kAgentProxyUser = "agent-proxy-user";
// Characters that URL encoding changes, so that an encoded leak is told apart.
constexpr const char* kAgentProxyPassword = "Ag3nt p@ss/w0rd+x%y&z";
testing::RawServer& RefusingProxy() {
  static testing::RawServer proxy(testing::RawServer::Mode::kRefusingProxy);
  return proxy;
}
constexpr const char* kSecretsReleasePath = "/webFunctions/endpoints/e2e-endpoint-0001/providers/builds/functions/secret-release";

// The agent core's argument 8: a proxy record in Base64.
std::string AgentProxyArgument() {
  const json setting = {{"IP", "127.0.0.1"}, {"Port", RefusingProxy().Port()}, {"UserName", kAgentProxyUser},
                        {"Password", kAgentProxyPassword}, {"Protocol", "http"}};
  return crypto::Base64Encode(setting.dump());
}

std::string PercentEncoded(const std::string& text) {
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') out += static_cast<char>(c);
    else out += Sprintf("%%%02X", static_cast<int>(c));
  }
  return out;
}

// A secret by name, with the texts that would give it away: the secret itself and the
// encodings under which a program could write it.
struct Secret {
  std::string name;
  std::vector<std::string> forms;
};

std::vector<Secret> RunSecrets() {
  const std::string& key = Keys().privateKey;
  Secret privateKey{"private key", {key, crypto::Base64Encode(key)}};
  // Each line of the key's Base64 body gives part of it away on its own.
  std::istringstream lines(key);
  for (std::string line; std::getline(lines, line);) {
    if (line.size() >= 32 && line.find(':') == std::string::npos && !line.starts_with("-----")) privateKey.forms.push_back(line);
  }
  std::shared_ptr<crypto::CryptoMgr> signer = crypto::NewCryptoMgr({kAgentKeyPassPhrase});
  Result<std::string> signature = signer->SignData("", key);
  if (!signature.ok()) throw std::runtime_error(signature.error().Text());
  const auto credentials = [](const std::string& user, const std::string& password) {
    return std::vector<std::string>{password, PercentEncoded(password), crypto::Base64Encode(password),
                                    crypto::Base64Encode(user + ":" + password)};
  };
  return {privateKey,
          {"pass phrase", {kAgentKeyPassPhrase, PercentEncoded(kAgentKeyPassPhrase), crypto::Base64Encode(kAgentKeyPassPhrase)}},
          {"agent proxy password", credentials(kAgentProxyUser, kAgentProxyPassword)},
          {"agent proxy setting", {AgentProxyArgument()}},
          {"download proxy password", credentials(kDownloadProxyUser, kDownloadProxyPassword)},
          // The signature over the empty text never changes: whoever reads it can sign as the agent.
          {"request signature", {*signature}}};
}

// Fails for every secret that `text` (what `where` holds) gives away.
void ExpectNoSecrets(const std::string& where, const std::string& text) {
  for (const Secret& secret : RunSecrets()) {
    for (const std::string& form : secret.forms) {
      const std::size_t at = text.find(form);
      EXPECT_EQ(at, std::string::npos) << "the " << secret.name << " shows in " << where << ": "
                                       << text.substr(at == std::string::npos ? 0 : (at < 200 ? 0 : at - 200), 400);
    }
  }
}

// The run on the shared status database: a package whose installer asks the agent core for its
// lock and waits until it holds it, so that the package's status write meets the lock; a
// package that fails; a profile that applies and one that fails. `load` puts the agent core's
// load on the database, otherwise the lock counts as held from the start.
void ArrangeDatabaseRun(Sandbox& box, bool load) {
  box.WriteAgentFile("kestrane/platform_kestrane_cfg.json", R"({"ServiceOpPauseTimeSeconds": 1, "LogLevel": "DEBUG"})");
  const std::string signals = box.CoreLoadSignals().string();
  const std::string firstFile = "/plugin/first/first.json";
  box.Enqueue(
      "1.12.0",
      {box.Package("tool", "first", Manifest("first", {AddFile("first/first.json", "plugin"), Execute("hold.sh", {signals})}),
                   {{"first/first.json", R"({"level": 1})"},
                    {"hold.sh", "#!/bin/sh\ntouch \"$1/lock-wanted\"\n"
                                "while [ ! -e \"$1/lock-held\" ]; do sleep 0.05; done\n"}}),
       box.Package("tool", "second",
                   Manifest("second", {AddFile("second.conf", "second"), AddFile("absent.bin", "second", true)}),
                   {{"second.conf", "x"}})},
      "v2",
      {{kGlobalProfile, ProfileDocument(kGlobalProfile, json::array(), "2026-12-01T10:00:00Z",
                                        {ProfileDelta("first", firstFile, SetMember("/level", 2))})},
       {kFailingProfile, ProfileDocument(kFailingProfile, json::array(), "2026-12-01T11:00:00Z",
                                         {ProfileDelta("first", firstFile,
                                                       json::array({{{"op", "test"}, {"path", "/level"}, {"value", 7}}}))})}});
  // Once the rows are in, as the agent core would start the program.
  if (load) box.StartCoreLoad(std::chrono::seconds(20));
  else testing::WriteFile((box.CoreLoadSignals() / "lock-held").string(), "");
}

// One run of the program: the sandbox prepared by `arrange`, then the program started as the
// agent core would.
struct Scenario {
  std::function<void(Sandbox&)> arrange;
  bool listen = true;
  std::string platformService = kPlatformService;
};

const std::map<std::string, Scenario>& Scenarios() {
  static const std::map<std::string, Scenario> scenarios = {
      {"clean install",
       {[](Sandbox& box) {
          box.Services().Add("monitor-agent");
          box.Services().StartNow("monitor-agent");
          box.Enqueue("1.0.0", {box.Package("tool", "monitor",
                                            Manifest("monitor", {Service("Stop", "monitor-agent"),
                                                                 AddFile("monitor.conf", "monitor"),
                                                                 Service("Start", "monitor-agent")}),
                                            {{"monitor.conf", "interval = 30\n"}})});
          RecordLoadedLibraries(box);
        }}},
      {"rollback",
       {[](Sandbox& box) {
          box.WriteAgentFile("monitor/monitor.conf", "interval = 60\n");
          json manifest = Manifest("monitor",
                                   {AddFile("monitor.conf", "monitor"), AddFile("plugin.so", "monitor"),
                                    AddFile("absent.bin", "monitor", /*restoreOnFailure=*/true)},
                                   {{"backup", {"monitor/monitor.conf"}}});
          box.Enqueue("1.0.1", {box.Package("tool", "monitor", manifest,
                                            {{"monitor.conf", "interval = 5\n"}, {"plugin.so", "\x7f" "ELF"}})});
        }}},
      // What a run killed in the middle of a rollback leaves: the file changed, its original
      // only in the backup copy, the row at the interim "FAILURE".
      {"rollback cut short",
       {[](Sandbox& box) {
          box.WriteAgentFile("monitor/monitor.conf", "interval = 5\n");
          box.WriteAgentFile("monitor/monitor.conf.1.0.3.BK", "interval = 60\n");
          json manifest = Manifest("monitor",
                                   {AddFile("monitor.conf", "monitor"),
                                    AddFile("absent.bin", "monitor", /*restoreOnFailure=*/true)},
                                   {{"backup", {"monitor/monitor.conf"}}});
          box.Enqueue("1.0.3", {box.Package("tool", "monitor", manifest, {{"monitor.conf", "interval = 5\n"}}) +
                                ",status=FAILURE"});
        }}},
      {"uninstall",
       {[](Sandbox& box) {
          box.WriteAgentFile("monitor/monitor.conf", "interval = 60\n");
          box.WriteAgentFile("monitor/plugin.so", "plugin");
          json manifest = Manifest("monitor", {AddFile("monitor.conf", "monitor")},
                                   {{"uninstallOperations",
                                     {RemoveFile("monitor.conf", "monitor"), RemoveFile("plugin.so", "monitor")}}});
          box.Enqueue("1.0.2", {box.Package("tool", "monitor", manifest, {{"monitor.conf", "new"}}, "uninstall")});
        }}},
      {"self-update stall",
       {[](Sandbox& box) {
          json update = Manifest("platform-kestrane", {AddFile("platform-kestrane.next", "kestrane")},
                                 {{"stallInstallation", true}});
          box.Enqueue("1.1.0",
                      {box.Package("LRP", "platform-kestrane", update, {{"platform-kestrane.next", "next"}}),
                       box.Package("LRP", "monitor", Manifest("monitor", {AddFile("monitor.conf", "monitor")}),
                                   {{"monitor.conf", "x"}})});
        }}},
      // A web function tells the release; the download's address is a template over it and
      // its digest comes from the SHA-256 side file; the installer reads the release from its
      // environment.
      {"web function and download",
       {[](Sandbox& box) {
          testing::TestServer& service = ManagementService();
          ServeRelease(service, kReleasePath);
          const json webFunction = ReleaseWebFunction("release", "KS_E2E_RELEASE");
          const json download = ReleaseDownload(service, "KS_E2E_RELEASE");
          const std::string marker = (box.AgentRoot() / "tool-release").string();
          box.Enqueue("1.10.0", {box.Package("tool", "tool",
                                             Manifest("tool", {webFunction, download, Execute("install.sh", {marker})}),
                                             {{"install.sh", "#!/bin/sh\nprintf '%s' \"$KS_E2E_RELEASE\" > \"$1\"\n"}})});
          box.SetAgentArguments({service.URL(""), "2.3.0", Keys().privateKey, ""});
          box.SetEnvironment("SSL_CERT_FILE", testing::TlsMaterial::Trusted().caFile);
          box.SetEnvironment("KESTRANE_CRYPTO_PASSPHRASE", kAgentKeyPassPhrase);
        }}},
      // A platform installer that answers with variables (and ends without reading its request),
      // one that outlives a real one-second time-out, a failing vendor installer whose own log
      // is kept, and a vendor installer that goes on running after the time-out and the run.
      {"installers",
       {[](Sandbox& box) {
          box.WriteAgentFile("kestrane/platform_kestrane_cfg.json",
                             R"({"ServiceOpPauseTimeSeconds": 1, "FileExecutionTimeoutInSeconds": 1})");
          const std::string marker = (box.AgentRoot() / "tool-installed").string();
          const std::string vendorLog = (box.AgentRoot() / "acme-setup.log").string();
          json tool = Manifest("tool", {Execute("install.sh", {marker}, {{"readResult", true}, {"input", "go"}}),
                                        Execute("hang.sh", {})});
          json acme = Manifest("acme-setup", {Execute("setup.sh", {vendorLog}, {{"logFile", vendorLog},
                                                                                {"logMaxSize", 20},
                                                                                {"logReadFromTail", true}})});
          box.Enqueue("1.3.0",
                      {box.Package("tool", "tool", tool,
                                   {{"install.sh", "#!/bin/sh\necho installed > \"$1\"\nbody='{\"installDir\":\"opt/tool\"}'\n"
                                                   "printf 'HTTP/1.1 200 OK\\r\\nContent-Length: %d\\r\\n\\r\\n%s' "
                                                   "\"${#body}\" \"$body\"\n"},
                                    {"hang.sh", "#!/bin/sh\nexec sleep 30\n"}}),
                       box.Package("package-vendor", "acme-setup", acme,
                                   {{"setup.sh", "#!/bin/sh\nprintf 'line one\\nsetup failed: disk full\\n' > \"$1\"\n"
                                                 "exit 2\n"}}),
                       box.Package("package-vendor", "acme-agent",
                                   Manifest("acme-agent", {Execute("linger.sh", {(box.AgentRoot() / "linger.pid").string()})}),
                                   // Once the program has ended, it writes more than a pipe holds.
                                   {{"linger.sh", "#!/bin/sh\necho $$ > \"$1\"\n"
                                                  "while kill -0 $PPID 2>/dev/null; do sleep 0.1; done\n"
                                                  "head -c 1048576 /dev/zero\nhead -c 1048576 /dev/zero >&2\n"
                                                  "echo wrote > \"$1.after\"\nexec sleep 600\n"}})});
        }}},
      // The agent core names a platform service that the service manager does not know.
      {"platform service not stoppable",
       {[](Sandbox& box) { box.Enqueue("1.2.0", {OneFilePackage(box)}); }, true, "OvandrelithGhost"}},
      {"broken core configuration",
       {[](Sandbox& box) {
          box.WriteAgentFile("config/platform_agent_core_cfg.json", kHealthyCore);
          box.Enqueue("1.3.0", {box.Package("tool", "agent-settings",
                                            Manifest("agent-settings", {AddFile("platform_agent_core_cfg.json", "config")}),
                                            {{"platform_agent_core_cfg.json", R"({"EndpointID": ""})"}})});
        }}},
      {"no agent core", {[](Sandbox& box) { box.Enqueue("1.4.0", {OneFilePackage(box)}); }, false}},
      {"vendor",
       {[](Sandbox& box) {
          json vendor = Manifest("acme-backup", {AddFile("absent.conf", "vendor/acme"), AddFile("acme.conf", "vendor/acme")});
          box.Enqueue("1.5.0", {box.Package("package-vendor", "acme-backup", vendor, {{"acme.conf", "daily"}}),
                                OneFilePackage(box)});
        }}},
      // The stand-in agent core reports version 2.3.0.
      {"agent too old",
       {[](Sandbox& box) {
          box.Enqueue("1.6.0", {box.Package("tool", "monitor",
                                            Manifest("monitor", {AddFile("monitor.conf", "monitor")},
                                                     {{"minimumAgentVersion", "99.0.0"}}),
                                            {{"monitor.conf", "x"}})});
        }}},
      {"no manifest version", {[](Sandbox&) {}, false}},
      {"json patch",
       {[](Sandbox& box) {
          box.WriteAgentFile("monitor/monitor.json", kMonitorJson);
          const char* patch = R"([{"op": "replace", "path": "/plugins/{'name':'cpu'}/on", "value": false},
                                  {"op": "add", "path": "/plugins/-", "value": {"name": "mem", "on": true}}])";
          box.Enqueue("1.8.0", {box.Package("tool", "monitor",
                                            Manifest("monitor", {PatchFile("cpu-off.json", "monitor/monitor.json")},
                                                     {{"manifest_version", "2.0"}}),
                                            {{"cpu-off.json", patch}})});
        }}},
      // Two packages of a "v2" manifest; three profiles patch the monitor's file, one profile's
      // delta on the backup's file fails.
      {"profiles",
       {[](Sandbox& box) {
          const json site = {{{"partnerID", "P"}, {"clientID", "C"}, {"siteID", "S"}}};
          const json endpoint = {{{"partnerID", "P"}, {"clientID", "C"}, {"siteID", "S"},
                                  {"endpointID", "0f8fad5b-d9cb-469f-a165-70867728950e"}}};
          const std::string monitorFile = "/plugin/monitor/monitor.json";
          box.Enqueue(
              "1.9.0",
              {box.Package("tool", "monitor", Manifest("monitor", {AddFile("monitor/monitor.json", "plugin")}),
                           {{"monitor/monitor.json", kMonitorJson}}),
               box.Package("tool", "backup", Manifest("backup", {AddFile("backup/backup.json", "plugin")}),
                           {{"backup/backup.json", R"({"schedule": "daily"})"}})},
              "v2",
              {{kGlobalProfile,
                ProfileDocument(kGlobalProfile, json::array(), "2026-12-01T10:00:00Z",
                                {ProfileDelta("monitor", monitorFile, SetMember("/level", 1)),
                                 ProfileDelta("monitor", monitorFile, SetMember("/plugins/{'name':'cpu'}/on", false))})},
               {kSiteProfile, ProfileDocument(kSiteProfile, site, "2026-12-01T09:00:00Z",
                                              {ProfileDelta("monitor", monitorFile, SetMember("/level", 2))})},
               {kEndpointProfile, ProfileDocument(kEndpointProfile, endpoint, "2026-12-01T08:00:00Z",
                                                  {ProfileDelta("monitor", monitorFile, SetMember("/level", 3))})},
               {kFailingProfile,
                ProfileDocument(kFailingProfile, json::array(), "2026-12-01T11:00:00Z",
                                {ProfileDelta("backup", "/plugin/backup/backup.json",
                                              json::array({{{"op", "test"}, {"path", "/schedule"}, {"value", "hourly"}}}))})}});
        }}},
      // The first patch applies, the second fails and asks for rollback: the file comes back.
      {"json patch rolled back",
       {[](Sandbox& box) {
          box.WriteAgentFile("monitor/monitor.json", kMonitorJson);
          const char* good = R"([{"op": "replace", "path": "/level", "value": 3}])";
          const char* bad = R"([{"op": "remove", "path": "/plugins/{'name':'gpu'}"}])";
          box.WriteAgentFile("kestrane/platform_kestrane_cfg.json",
                             R"({"ServiceOpPauseTimeSeconds": 1, "AllowMissingPathOnRemove": false})");
          json manifest = Manifest("monitor",
                                   {PatchFile("good.json", "monitor/monitor.json"),
                                    PatchFile("bad.json", "monitor/monitor.json", /*restoreOnFailure=*/true)},
                                   {{"manifest_version", "2.0"}, {"backup", {"monitor/monitor.json"}}});
          box.Enqueue("1.8.1", {box.Package("tool", "monitor", manifest, {{"good.json", good}, {"bad.json", bad}})});
        }}},
      // A service whose stop sends the program, its parent, a termination and an interrupt.
      {"configuration merge",
       {[](Sandbox& box) {
          box.WriteAgentFile("monitor/plugins.json", kPluginSettings);
          json manifest = Manifest("monitor", {Configuration("Add", "add.json", "monitor/plugins.json"),
                                               Configuration("Remove", "remove.json", "monitor/plugins.json")});
          box.Enqueue("1.8.0",
                      {box.Package("tool", "monitor", manifest,
                                   {{"add.json", R"({"plugins": [{"name": "disk", "interval": 60}, {"name": "cpu"}],
                                                    "url": "https://a?x=1&y=<2>"})"},
                                    {"remove.json", R"({"plugins": [{"name": "legacy"}]})"}})});
        }}},
      {"configuration rollback",
       {[](Sandbox& box) {
          box.WriteAgentFile("monitor/plugins.json", kPluginSettings);
          json manifest = Manifest("monitor",
                                   {Configuration("Add", "add.json", "monitor/plugins.json"),
                                    Configuration("Add", "broken.json", "monitor/plugins.json", true)},
                                   {{"backup", {"monitor/plugins.json"}}});
          box.Enqueue("1.8.1", {box.Package("tool", "monitor", manifest,
                                            {{"add.json", R"({"url": "https://b"})"},
                                             {"broken.json", R"({"plugins": {"name": "x"}})"}})});
        }}},
      // Downloads through an authenticating proxy, a web function whose proxy refuses the
      // agent's credentials, a download that fails, a waiting installer that copies the
      // program's command line, a failing vendor installer that writes out its environment, and
      // a profile whose large patch makes the one-megabyte log rotate between the two profile
      // passes, all at the most detailed log level.
      {"secrets",
       {[](Sandbox& box) {
          testing::TestServer& service = SecretsService();
          ServeRelease(service, kSecretsReleasePath);
          const json settings = {{"ServiceOpPauseTimeSeconds", 1},
                                 {"LogLevel", "TRACE"},
                                 {"MaxLogFileSize", 1},
                                 {"Download", {{"ProxySetting", {{"IP", "127.0.0.1"},
                                                                 {"Port", DownloadProxy().Port()},
                                                                 {"UserName", kDownloadProxyUser},
                                                                 {"Password", kDownloadProxyPassword},
                                                                 {"Protocol", "http"}}}}}};
          box.WriteAgentFile("kestrane/platform_kestrane_cfg.json", settings.dump());
          const json webFunction = ReleaseWebFunction("secret-release", "KS_SECRETS_RELEASE");
          const json download = ReleaseDownload(service, "KS_SECRETS_RELEASE");
          const json missing = {{"type", "File"},     {"action", "Download"},   {"name", "missing.bin"},
                                {"installationPath", "../tool"}, {"url", service.URL("/releases/missing.bin")},
                                {"restoreOnFailure", true}};
          const std::string seen = (box.AgentRoot() / "seen").string();
          const std::string vendorLog = (box.AgentRoot() / "acme-setup.log").string();
          box.Enqueue(
              "1.11.0",
              {box.Package("tool", "tool",
                           Manifest("tool", {webFunction, download, AddFile("tool/tool.json", "plugin"),
                                             Execute("hold.sh", {seen})}),
                           {{"tool/tool.json", "{}"},
                            {"hold.sh", "#!/bin/sh\nmkdir -p \"$1\"\ncat /proc/$PPID/cmdline > \"$1/cmdline\"\n"
                                        "env > \"$1/installer-environment\"\n"}}),
               box.Package("tool", "fetch", Manifest("fetch", {missing})),
               box.Package("package-vendor", "acme-setup",
                           Manifest("acme-setup", {Execute("setup.sh", {vendorLog}, {{"logFile", vendorLog},
                                                                                     {"logMaxSize", 65536}})}),
                           {{"setup.sh", "#!/bin/sh\n{ env; echo \"arguments: $*\"; } > \"$1\"\nenv\nenv >&2\nexit 3\n"}})},
              "v2",
              {{kGlobalProfile,
                ProfileDocument(kGlobalProfile, json::array(), "2026-12-01T10:00:00Z",
                                {ProfileDelta("tool", "/plugin/tool/tool.json",
                                              json::array({{{"op", "add"}, {"path", "/notes"},
                                                            {"value", std::string(600 * 1024, 'n')}}}))})}});
          box.SetAgentArguments({service.URL(""), "2.3.0", Keys().privateKey, AgentProxyArgument()});
          box.SetEnvironment("KESTRANE_CRYPTO_PASSPHRASE", kAgentKeyPassPhrase);
        }}},
      {"status database under load", {[](Sandbox& box) { ArrangeDatabaseRun(box, true); }}},
      {"status database at rest", {[](Sandbox& box) { ArrangeDatabaseRun(box, false); }}},
      {"termination signals",
       {[](Sandbox& box) {
          const std::string script = box.Services().InitDir() + "/signal-sender";
          testing::WriteScript(script,
                               "marker=\"$(dirname \"$0\")/signal-sender.stopped\"\n"
                               "case \"$1\" in\n"
                               "  stop) touch \"$marker\"; kill -TERM $PPID; kill -INT $PPID; exit 0 ;;\n"
                               "  status) [ -f \"$marker\" ] && exit 3; exit 0 ;;\n"
                               "  *) exit 0 ;;\n"
                               "esac");
          std::filesystem::permissions(script, std::filesystem::perms::owner_all);
          box.Enqueue("1.7.0", {box.Package("tool", "monitor",
                                            Manifest("monitor", {Service("Stop", "signal-sender"),
                                                                 AddFile("monitor.conf", "monitor")}),
                                            {{"monitor.conf", "x"}})});
        }}},
  };
  return scenarios;
}

// A scenario after its run; the sandbox stays for the checks.
struct Finished {
  std::unique_ptr<Sandbox> box;
  RunOutcome run;
};

class EndToEnd : public ::testing::Test {
 public:
  static void SetUpTestSuite() {
    for (const auto& [name, scenario] : Scenarios()) {
      Runs().emplace(name, std::async(std::launch::async, [&scenario = scenario] {
                       Finished finished{std::make_unique<Sandbox>(), {}};
                       scenario.arrange(*finished.box);
                       finished.run = finished.box->Run(scenario.listen, scenario.platformService);
                       return finished;
                     }).share());
    }
  }
  // Waits for every run still going, then removes the sandboxes.
  static void TearDownTestSuite() { Runs().clear(); }

 protected:
  // Waits for the named scenario's run. A failure to set it up or run it ends the test.
  static const Finished& Run(const std::string& name) { return Runs().at(name).get(); }

 private:
  static std::map<std::string, std::shared_future<Finished>>& Runs() {
    static std::map<std::string, std::shared_future<Finished>> runs;
    return runs;
  }
};

TEST_F(EndToEnd, CleanInstallAddsFilesRestartsServiceAndReportsDone) {
  const auto& [box, run] = Run("clean install");

  ExpectCleanEnd(run);
  EXPECT_EQ(box->PackageColumn("monitor", "status"), "INSTALL_SUCCESS") << run.log;
  EXPECT_EQ(box->PackageColumn("monitor", "ifnull(error_code, '')"), "");
  EXPECT_EQ(box->ReadAgentFile("monitor/monitor.conf"), "interval = 30\n");
  EXPECT_TRUE(box->Services().IsRunning("monitor-agent"));
  EXPECT_EQ(ServiceActions(*box, "monitor-agent"), (std::vector<std::string>{"stop", "start"}));
  // The platform service was stopped for the package and runs again; the healthy agent
  // configuration was copied aside and needed no repair, so there was no restart besides.
  EXPECT_TRUE(box->Services().IsRunning(kPlatformService));
  EXPECT_EQ(ServiceActions(*box, kPlatformService), (std::vector<std::string>{"stop", "start"})) << run.log;
  EXPECT_FALSE(Contains(run.log, "KSBackupError")) << run.log;
  EXPECT_EQ(box->RunFlag(), "1");
  // The extracted package lay below the agent tree and is gone; the archive stays.
  EXPECT_FALSE(fs::exists(box->AgentRoot() / "downloads" / "monitor"));
  EXPECT_TRUE(fs::exists(box->AgentRoot() / "downloads" / "monitor.zip"));
  ExpectDoneMessage(run);
  EXPECT_TRUE(Contains(run.log, "e2e-1.0.0")) << "entries carry the transaction identifier";
  // A run that downloads nothing never loads libcurl, nor the TLS, SSH, LDAP and Kerberos
  // libraries behind it: they would cost it memory and start-up work for nothing.
  const std::string loaded = LoadedLibraries(*box);
  EXPECT_TRUE(Contains(loaded, "libsqlite3")) << loaded;
  EXPECT_FALSE(Contains(loaded, "libcurl")) << loaded;
}

TEST_F(EndToEnd, FailingOperationRollsThePackageBack) {
  const auto& [box, run] = Run("rollback");

  ExpectCleanEnd(run);
  EXPECT_EQ(box->PackageColumn("monitor", "status"), "INSTALL_FAILURE") << run.log;
  EXPECT_NE(box->PackageColumn("monitor", "ifnull(error_code, '')"), "");
  // Byte for byte as before, the new file removed, no backup copy left behind.
  EXPECT_EQ(box->ReadAgentFile("monitor/monitor.conf"), "interval = 60\n");
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(box->AgentRoot() / "monitor")) left.push_back(entry.path().filename());
  EXPECT_EQ(left, std::vector<std::string>{"monitor.conf"});
  EXPECT_TRUE(box->Services().IsRunning(kPlatformService));
  ExpectDoneMessage(run);
}

TEST_F(EndToEnd, ARollbackCutShortIsFinishedByTheNextRun) {
  const auto& [box, run] = Run("rollback cut short");

  ExpectCleanEnd(run);
  EXPECT_EQ(box->PackageColumn("monitor", "status"), "INSTALL_FAILURE") << run.log;
  EXPECT_EQ(box->ReadAgentFile("monitor/monitor.conf"), "interval = 60\n");
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(box->AgentRoot() / "monitor")) left.push_back(entry.path().filename());
  EXPECT_EQ(left, std::vector<std::string>{"monitor.conf"});
  ExpectDoneMessage(run);
}

TEST_F(EndToEnd, UninstallRunsTheUninstallOperationsOnly) {
  const auto& [box, run] = Run("uninstall");

  ExpectCleanEnd(run);
  EXPECT_EQ(box->PackageColumn("monitor", "status"), "UNINSTALL_SUCCESS") << run.log;
  EXPECT_FALSE(fs::exists(box->AgentRoot() / "monitor" / "monitor.conf"));
  EXPECT_FALSE(fs::exists(box->AgentRoot() / "monitor" / "plugin.so"));
  ExpectDoneMessage(run);
}

TEST_F(EndToEnd, SelfUpdateThatStallsEndsTheRunAfterItsPackage) {
  const auto& [box, run] = Run("self-update stall");

  ExpectCleanEnd(run);
  EXPECT_EQ(box->PackageColumn("platform-kestrane", "status"), "INSTALL_SUCCESS") << run.log;
  EXPECT_EQ(box->ReadAgentFile("kestrane/platform-kestrane.next"), "next");
  // The next package waits for the next run, untouched.
  EXPECT_EQ(box->PackageColumn("monitor", "status"), "DOWNLOAD_SUCCESS");
  EXPECT_FALSE(fs::exists(box->AgentRoot() / "monitor"));
  EXPECT_TRUE(Contains(run.log, "ErrQuitInstallation")) << run.log;
  // The run still closes: platform service started, flag lowered, agent core told.
  EXPECT_TRUE(box->Services().IsRunning(kPlatformService));
  EXPECT_EQ(box->RunFlag(), "1");
  ExpectDoneMessage(run);
}

TEST_F(EndToEnd, PlatformServiceThatCannotBeStoppedLeavesEveryPackageAlone) {
  const auto& [box, run] = Run("platform service not stoppable");

  ExpectCleanEnd(run);
  EXPECT_TRUE(Contains(run.log, "Failed to stop service: OvandrelithGhost. Aborting..")) << run.log;
  EXPECT_EQ(box->PackageColumn("monitor", "status"), "DOWNLOAD_SUCCESS");
  EXPECT_FALSE(fs::exists(box->AgentRoot() / "monitor"));
  EXPECT_TRUE(Contains(run.log, "KSManageDefaultServiceError")) << "the closing start is tried and fails";
  EXPECT_TRUE(box->Services().Calls(kPlatformService).empty()) << "another service was never touched";
  EXPECT_EQ(box->RunFlag(), "1");
  ExpectDoneMessage(run);
}

TEST_F(EndToEnd, BrokenCoreConfigurationIsRepairedAtTheEnd) {
  const auto& [box, run] = Run("broken core configuration");

  ExpectCleanEnd(run);
  EXPECT_EQ(box->PackageColumn("agent-settings", "status"), "INSTALL_SUCCESS") << run.log;
  EXPECT_EQ(box->ReadAgentFile("config/platform_agent_core_cfg.json"), kHealthyCore);
  EXPECT_FALSE(fs::exists(box->AgentRoot() / "config_bkp"));
  // Restarted after the repair so that the agent core reads the file again.
  EXPECT_EQ(ServiceActions(*box, kPlatformService), (std::vector<std::string>{"stop", "start", "stop", "start"}))
      << run.log;
  EXPECT_TRUE(box->Services().IsRunning(kPlatformService));
  EXPECT_EQ(box->RunFlag(), "1");
  ExpectDoneMessage(run);
}

TEST_F(EndToEnd, NoAgentCoreListeningStillInstallsAndEnds) {
  const auto& [box, run] = Run("no agent core");

  ExpectCleanEnd(run);
  EXPECT_EQ(box->PackageColumn("monitor", "status"), "INSTALL_SUCCESS") << run.log;
  EXPECT_TRUE(box->Services().IsRunning(kPlatformService));
  EXPECT_EQ(box->RunFlag(), "1");
  EXPECT_FALSE(Contains(run.log, "done sent")) << run.log;
}

TEST_F(EndToEnd, VendorPackagesStopAtTheirFirstFailureWithThePlatformServiceRunning) {
  const auto& [box, run] = Run("vendor");

  ExpectCleanEnd(run);
  EXPECT_EQ(box->PackageColumn("monitor", "status"), "INSTALL_SUCCESS") << run.log;
  EXPECT_EQ(box->PackageColumn("acme-backup", "status"), "INSTALL_FAILURE") << run.log;
  EXPECT_FALSE(fs::exists(box->AgentRoot() / "vendor" / "acme" / "acme.conf"));
  // Stopped for the regular package, started for the vendor one, stopped and started to close.
  EXPECT_EQ(ServiceActions(*box, kPlatformService), (std::vector<std::string>{"stop", "start", "stop", "start"}))
      << run.log;
  EXPECT_TRUE(box->Services().IsRunning(kPlatformService));
  ExpectDoneMessage(run);
}

TEST_F(EndToEnd, WebFunctionValueReachesTheDownloadAddressAndTheInstaller) {
  const auto& [box, run] = Run("web function and download");

  ExpectCleanEnd(run);
  EXPECT_EQ(box->PackageColumn("tool", "status"), "INSTALL_SUCCESS") << run.log;
  EXPECT_EQ(box->ReadAgentFile("tool-release"), R"({"release": "2.4.1"})") << run.log;
  EXPECT_EQ(box->ReadAgentFile("tool/tool.bin"), kToolBinary);
  // The file and its side file, nothing half-written beside them.
  std::vector<std::string> stored;
  for (const auto& entry : fs::directory_iterator(box->AgentRoot() / "tool")) stored.push_back(entry.path().extension());
  std::sort(stored.begin(), stored.end());
  EXPECT_EQ(stored, (std::vector<std::string>{".SHA256", ".bin"}));

  // The web function and the file were asked for with the endpoint, the agent version and a
  // signature of the agent's key; the side file is fetched plainly.
  const std::vector<testing::Received> calls = ManagementService().Requests();
  std::vector<std::string> paths;
  for (const testing::Received& call : calls) paths.push_back(call.path);
  ASSERT_EQ(paths, (std::vector<std::string>{kReleasePath, "/releases/2.4.1/tool.bin", "/releases/2.4.1/tool.bin.SHA256"}));
  std::shared_ptr<crypto::CryptoMgr> verifier = crypto::NewCryptoMgr({});
  for (const testing::Received& call : {calls[0], calls[1]}) {
    EXPECT_EQ(call.Header("endpointID"), "e2e-endpoint-0001") << call.path;
    EXPECT_EQ(call.Header("Vorantium-Agent-Version"), "2.3.0") << call.path;
    EXPECT_FALSE(verifier->VerifyDataWithPublicKeyString(call.Header("Vorantium-Agent-Payload-Sign"), "",
                                                         Keys().publicKey))
        << call.path;
  }
  EXPECT_EQ(calls[0].Header("Vorantium-Agent-OS"), "linux");
  EXPECT_EQ(calls[2].Header("endpointID"), "");

  // The private key shows nowhere: not in the log, the program's output or the status rows.
  ExpectNoSecrets("the log", run.log);
  ExpectNoSecrets("standard output", run.out);
  ExpectNoSecrets("standard error", run.err);
  ExpectNoSecrets("the status database", box->DatabaseText());
  ExpectDoneMessage(run);
}

TEST_F(EndToEnd, SecretsShowNowhere) {
  const auto& [box, run] = Run("secrets");

  ExpectCleanEnd(run);
  // The run went every way it was meant to.
  EXPECT_EQ(box->PackageColumn("tool", "status"), "INSTALL_SUCCESS") << run.log;
  EXPECT_EQ(box->ReadAgentFile("tool/tool.bin"), kToolBinary);
  EXPECT_EQ(box->PackageColumn("fetch", "status"), "INSTALL_FAILURE") << run.log;
  EXPECT_TRUE(Contains(box->PackageColumn("fetch", "stack_trace"), "Unable to Download file")) << run.log;
  EXPECT_EQ(box->PackageColumn("acme-setup", "status"), "INSTALL_FAILURE") << run.log;
  EXPECT_TRUE(Contains(box->PackageColumn("acme-setup", "installer_logs"), "arguments: ")) << run.log;
  const std::vector<testing::Received> calls = SecretsService().Requests();
  ASSERT_FALSE(calls.empty());
  for (const testing::Received& call : calls) {
    if (call.path == "/releases/2.4.1/tool.bin") {
      EXPECT_TRUE(Contains(call.Header("Via"), "tinyproxy")) << "the download went through the proxy";
    }
  }
  bool offered = false;
  for (const std::string& head : RefusingProxy().Heads())
    offered = offered || Contains(head, crypto::Base64Encode(std::string(kAgentProxyUser) + ":" + kAgentProxyPassword));
  EXPECT_TRUE(offered) << "the web function's proxy was offered the agent's credentials";
  const std::map<std::string, std::string> logs = box->LogFiles();
  EXPECT_GE(logs.size(), 2u) << "the log rotated";
  bool rotatedDebug = false;
  for (const auto& [name, text] : logs)
    rotatedDebug = rotatedDebug || (name != "platform-kestrane.log" && Contains(text, "Request Without-Proxy"));
  EXPECT_TRUE(rotatedDebug) << "a rotated copy holds the web function's debug lines";
  const std::string commandLine = box->ReadAgentFile("seen/cmdline");
  EXPECT_TRUE(Contains(commandLine, "platform_kestrane_cfg.json")) << "the program's own command line was read";

  for (const auto& [name, text] : logs) ExpectNoSecrets("the log file " + name, text);
  ExpectNoSecrets("standard output", run.out);
  ExpectNoSecrets("standard error", run.err);
  ExpectNoSecrets("the status database", box->DatabaseText());
  ExpectNoSecrets("/proc/PID/cmdline", commandLine);
  ExpectNoSecrets("an installer's environment", box->ReadAgentFile("seen/installer-environment"));
  // The management service gets the signature, never a proxy's credentials.
  for (const testing::Received& call : calls) {
    for (const auto& [name, value] : call.headers) {
      EXPECT_NE(name, "Proxy-Authorization") << call.path;
      EXPECT_FALSE(Contains(value, kAgentKeyPassPhrase) || Contains(value, kDownloadProxyPassword)) << name;
    }
  }
  ExpectDoneMessage(run);
}

// What a run's log tells of its time and of its waits on the status database: the time from
// its first line to its last, the failed attempts of status accesses (logged at DEBUG), and for
// each access that was retried the time from the line before its first failure to the line
// after its last.
struct LogFigures {
  double runSeconds = 0;
  int failedAttempts = 0;
  std::vector<double> retriedWaits;
};

// The seconds of the day of a log line's time ("2026/12/14 04:25:34.123456 ..."); -1 for other lines.
double SecondsOfDay(const std::string& line) {
  int hours = 0, minutes = 0;
  double seconds = 0;
  if (line.size() < 26 || std::sscanf(line.c_str() + 11, "%d:%d:%lf", &hours, &minutes, &seconds) != 3) return -1;
  return hours * 3600 + minutes * 60 + seconds;
}

LogFigures FiguresOf(const std::string& log) {
  LogFigures figures;
  std::vector<std::pair<double, bool>> lines;  // time, a failed attempt
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) {
    const double at = SecondsOfDay(line);
    if (at >= 0) lines.emplace_back(at, Contains(line, "Status database attempt"));
  }
  if (lines.empty()) return figures;
  figures.runSeconds = lines.back().first - lines.front().first;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (!lines[i].second) continue;
    std::size_t end = i;
    while (end < lines.size() && lines[end].second) ++end;
    figures.failedAttempts += static_cast<int>(end - i);
    if (i > 0 && end < lines.size()) figures.retriedWaits.push_back(lines[end].first - lines[i - 1].first);
    i = end;
  }
  return figures;
}

// Every status row as the run must leave it, whatever the agent core did meanwhile.
void ExpectDatabaseRunRows(Sandbox& box, const std::string& log) {
  EXPECT_EQ(box.Rows("SELECT status, ifnull(error_code, ''), ifnull(stack_trace, '') FROM package_installation_statuses "
                     "WHERE name = 'first'"),
            std::vector<std::string>{"INSTALL_SUCCESS||"})
      << log;
  const std::vector<std::string> second =
      box.Rows("SELECT status, error_code, stack_trace FROM package_installation_statuses WHERE name = 'second'");
  ASSERT_EQ(second.size(), 1u);
  EXPECT_TRUE(second[0].starts_with("INSTALL_FAILURE|Err_Kestrane_")) << second[0];
  EXPECT_TRUE(Contains(second[0], "absent.bin")) << second[0];
  EXPECT_EQ(box.Rows("SELECT status, ifnull(error_code, '') FROM profile_installation_statuses WHERE profile_id = '" +
                     std::string(kGlobalProfile) + "'"),
            std::vector<std::string>{"SUCCESS|"})
      << log;
  const std::vector<std::string> failed = box.Rows(
      "SELECT status, error_code FROM profile_installation_statuses WHERE profile_id = '" + std::string(kFailingProfile) + "'");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_TRUE(failed[0].starts_with("FAILURE|Err_Kestrane_")) << failed[0];
  EXPECT_TRUE(Contains(box.ReadAgentFile("plugin/first/first.json"), "\"level\": 2")) << log;
}

TEST_F(EndToEnd, NoStatusWriteIsLostUnderTheAgentCoresLoad) {
  const auto& [box, run] = Run("status database under load");
  const auto& [restBox, rest] = Run("status database at rest");

  ExpectCleanEnd(run);
  ExpectDatabaseRunRows(*box, run.log);
  ExpectDatabaseRunRows(*restBox, rest.log);
  ASSERT_TRUE(run.coreLoad.has_value());
  const CoreLoad::Figures& load = *run.coreLoad;
  EXPECT_TRUE(load.errors.empty()) << load.errors.front();
  EXPECT_GE(load.held, std::chrono::seconds(20)) << "the lock was held during the run";
  EXPECT_EQ(box->Rows(std::string("SELECT count(*) FROM package_installation_statuses WHERE manifest_version = '") +
                      CoreLoad::kRowVersion + "'"),
            std::vector<std::string>{std::to_string(load.written)});
  ExpectDoneMessage(run);

  // The figures, for the record; timings are not asserted.
  const LogFigures loaded = FiguresOf(run.log);
  const LogFigures atRest = FiguresOf(rest.log);
  std::ostringstream figures;
  figures << std::fixed << std::setprecision(1) << "Status database under load: the run took " << loaded.runSeconds
          << " s (" << atRest.runSeconds << " s at rest); " << loaded.retriedWaits.size() << " status accesses retried ("
          << loaded.failedAttempts << " failed attempts), waiting";
  for (const double wait : loaded.retriedWaits) figures << " " << wait << " s";
  figures << "; the agent core wrote " << load.written << " rows, held its lock " << load.held.count() / 1000.0
          << " s, and its slowest write outside the lock took " << load.slowestWrite.count() << " ms\n";
  std::cout << figures.str();
}

TEST_F(EndToEnd, InstallersRunTheirVariablesAndLogsReachTheStatusRows) {
  const auto& [box, run] = Run("installers");

  ExpectCleanEnd(run);
  EXPECT_EQ(box->ReadAgentFile("tool-installed"), "installed\n") << run.log;
  EXPECT_EQ(box->PackageColumn("tool", "status"), "INSTALL_SUCCESS") << run.log;  // the time-out is tolerated
  EXPECT_TRUE(Contains(box->PackageColumn("tool", "installation_variables"), R"("installDir":"opt/tool")"))
      << box->PackageColumn("tool", "installation_variables") << run.log;
  EXPECT_TRUE(Contains(run.log, "KSExecuteTimeoutError : Timeout of 1 seconds Exceeded while executing file hang.sh"))
      << run.log;
  EXPECT_EQ(box->PackageColumn("acme-setup", "status"), "INSTALL_FAILURE") << run.log;
  EXPECT_EQ(box->PackageColumn("acme-setup", "installer_logs"), "p failed: disk full\n") << run.log;
  // The vendor installer outlived the time-out and the program, which neither waited for it
  // nor took it along, and it still writes its output.
  EXPECT_EQ(box->PackageColumn("acme-agent", "status"), "INSTALL_SUCCESS") << run.log;
  const long lingering = std::atol(box->ReadAgentFile("linger.pid").c_str());
  const fs::path wrote = box->AgentRoot() / "linger.pid.after";
  for (int i = 0; i < 1000 && !fs::exists(wrote); ++i) ::usleep(10000);
  EXPECT_TRUE(fs::exists(wrote)) << run.log;
  const bool alive = testing::ProcessAlive(lingering);
  if (lingering > 0) ::kill(static_cast<pid_t>(lingering), SIGKILL);
  EXPECT_TRUE(alive) << run.log;
  ExpectDoneMessage(run);
}

TEST_F(EndToEnd, PackageForANewerAgentIsRefused) {
  const auto& [box, run] = Run("agent too old");

  ExpectCleanEnd(run);
  EXPECT_EQ(box->PackageColumn("monitor", "status"), "INVALID") << run.log;
  EXPECT_FALSE(fs::exists(box->AgentRoot() / "monitor"));
  ExpectDoneMessage(run);
}

TEST_F(EndToEnd, NoManifestVersionInProgressChangesNothing) {
  const auto& [box, run] = Run("no manifest version");

  ExpectCleanEnd(run);
  EXPECT_TRUE(Contains(run.log, "Error While Manifest Version")) << run.log;
  EXPECT_TRUE(box->Services().Calls(kPlatformService).empty());
  EXPECT_TRUE(box->Services().IsRunning(kPlatformService));
  EXPECT_FALSE(fs::exists(box->AgentRoot() / "config_bkp"));
  EXPECT_EQ(box->RunFlag(), "1");
}

TEST_F(EndToEnd, TerminationSignalsDuringTheRunAreLoggedAndIgnored) {
  const Finished& done = Run("termination signals");
  ExpectCleanEnd(done.run);
  EXPECT_TRUE(Contains(done.run.log, "Received terminated. Ignore since installation in progress")) << done.run.log;
  EXPECT_TRUE(Contains(done.run.log, "Received interrupt. Ignore since installation in progress")) << done.run.log;
  EXPECT_EQ(done.box->PackageColumn("monitor", "status"), "INSTALL_SUCCESS");
  ExpectDoneMessage(done.run);
}

TEST_F(EndToEnd, JsonPatchOfA20ManifestChangesTheConfigurationByKeyExpression) {
  const auto& [box, run] = Run("json patch");

  ExpectCleanEnd(run);
  EXPECT_EQ(box->PackageColumn("monitor", "status"), "INSTALL_SUCCESS") << run.log;
  EXPECT_EQ(box->ReadAgentFile("monitor/monitor.json"),
            "{\n"
            "    \"level\": 2,\n"
            "    \"plugins\": [\n"
            "        {\n"
            "            \"name\": \"disk\",\n"
            "            \"on\": true\n"
            "        },\n"
            "        {\n"
            "            \"interval\": 1.50,\n"
            "            \"name\": \"cpu\",\n"
            "            \"on\": false\n"
            "        },\n"
            "        {\n"
            "            \"name\": \"mem\",\n"
            "            \"on\": true\n"
            "        }\n"
            "    ]\n"
            "}");
  ExpectDoneMessage(run);
}

TEST_F(EndToEnd, ProfilesPatchTheirFilesMostSpecificLastAndRecordTheirOutcome) {
  const auto& [box, run] = Run("profiles");

  ExpectCleanEnd(run);
  EXPECT_EQ(box->PackageColumn("monitor", "status"), "INSTALL_SUCCESS") << run.log;
  EXPECT_EQ(box->ReadAgentFile("plugin/monitor/monitor.json"),
            "{\n"
            "    \"level\": 3,\n"
            "    \"plugins\": [\n"
            "        {\n"
            "            \"name\": \"disk\",\n"
            "            \"on\": true\n"
            "        },\n"
            "        {\n"
            "            \"interval\": 1.50,\n"
            "            \"name\": \"cpu\",\n"
            "            \"on\": false\n"
            "        }\n"
            "    ]\n"
            "}")
      << run.log;
  EXPECT_EQ(box->ReadAgentFile("plugin/backup/backup.json"), R"({"schedule": "daily"})");
  const std::string tables = box->StatusTables();
  for (const char* id : {kGlobalProfile, kSiteProfile, kEndpointProfile}) {
    EXPECT_EQ(box->Rows("SELECT status, ifnull(error_code, '') FROM profile_installation_statuses WHERE profile_id = '" +
                        std::string(id) + "'"),
              std::vector<std::string>{"SUCCESS|"})
        << tables;
  }
  const auto failed = box->Rows("SELECT status, error_code, stack_trace FROM profile_installation_statuses WHERE profile_id = '" +
                                std::string(kFailingProfile) + "'");
  ASSERT_EQ(failed.size(), 1u) << tables;
  EXPECT_TRUE(failed[0].starts_with("FAILURE|Err_Kestrane_")) << failed[0];
  EXPECT_TRUE(Contains(failed[0], "testing value /schedule failed: test failed")) << failed[0];
  EXPECT_TRUE(Contains(tables, kFailingProfile)) << tables;
  ExpectDoneMessage(run);
}

TEST_F(EndToEnd, FailingJsonPatchRollsTheConfigurationBack) {
  const auto& [box, run] = Run("json patch rolled back");

  ExpectCleanEnd(run);
  EXPECT_EQ(box->PackageColumn("monitor", "status"), "INSTALL_FAILURE") << run.log;
  EXPECT_NE(box->PackageColumn("monitor", "ifnull(error_code, '')"), "");
  EXPECT_TRUE(Contains(run.log, "No documents found matching search expression: {'name':'gpu'}")) << run.log;
  EXPECT_EQ(box->ReadAgentFile("monitor/monitor.json"), kMonitorJson);
  ExpectDoneMessage(run);
}

// The files in `folder`: a crash-safe write leaves no temporary file behind.
std::vector<std::string> FileNames(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename());
  return names;
}

TEST_F(EndToEnd, ConfigurationOperationsMergeIntoTheSettingsFile) {
  const auto& [box, run] = Run("configuration merge");

  ExpectCleanEnd(run);
  EXPECT_EQ(box->PackageColumn("monitor", "status"), "INSTALL_SUCCESS") << run.log;
  // The large identifier stays exact, "disk" changes, "cpu" is added, "legacy" removed.
  EXPECT_EQ(box->ReadAgentFile("monitor/plugins.json"),
            "{\n\t\"id\": 12345678901234567890,\n\t\"plugins\": [\n\t\t{\n\t\t\t\"interval\": 60,\n"
            "\t\t\t\"name\": \"disk\"\n\t\t},\n\t\t{\n\t\t\t\"name\": \"cpu\"\n\t\t}\n\t],\n"
            "\t\"url\": \"https://a?x=1\\u0026y=\\u003c2\\u003e\"\n}\n")
      << run.log;
  EXPECT_EQ(FileNames(box->AgentRoot() / "monitor"), std::vector<std::string>{"plugins.json"});
  ExpectDoneMessage(run);
}

TEST_F(EndToEnd, AFailingMergeThatAsksForRestoreRollsTheSettingsBack) {
  const auto& [box, run] = Run("configuration rollback");

  ExpectCleanEnd(run);
  EXPECT_EQ(box->PackageColumn("monitor", "status"), "INSTALL_FAILURE") << run.log;
  EXPECT_TRUE(Contains(run.log, "KSConfigOperationError : Config operation failed. Error:- Not supported format"))
      << run.log;
  // The first merge had changed the file; the restore point puts back the bytes it had.
  EXPECT_EQ(box->ReadAgentFile("monitor/plugins.json"), kPluginSettings);
  EXPECT_EQ(FileNames(box->AgentRoot() / "monitor"), std::vector<std::string>{"plugins.json"});
  ExpectDoneMessage(run);
}

}  // namespace
}  // namespace kestrane::e2e
