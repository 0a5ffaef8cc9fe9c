// The Download and WebFunction actions against a real HTTPS server on loopback, with the run
// values start-up would set and a real signing key.
#include "operators/file/download_action.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <memory>

#include "common/crypto/base64.h"
#include "common/log/log.h"
#include "operators/file/actions.h"
#include "settings/run_values.h"
#include "tests/files/support.h"
#include "tests/support/http/test_server.h"
#include "tests/support/log_capture.h"
#include "tests/support/scoped_env.h"
#include "tests/support/scoped_temp_dir.h"
#include "tests/support/shell.h"

namespace kestrane::operators {
namespace {

namespace fs = std::filesystem;
using ::testing::AllOf;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using testing::Answer;
using testing::Received;
using testing::TestServer;

constexpr const char* kPassPhrase = "test pass phrase";


// Each test gets its own loopback HTTPS server, temporary tree, run values and trace-level log
// capture. The key pair is made once for the suite.
class DownloadActionTest : public ::testing::Test {
 protected:
  // Keys are generated once for the whole suite. key_ keeps the encoded private key for every
  // test's run values. signer_ stays to verify signatures and to encode the public key.
  static void SetUpTestSuite() {
    signer_ = crypto::NewCryptoMgr({kPassPhrase});
    (void)signer_->GenerateKeys();
    key_ = *signer_->EncodePrivateKey();
  }

  void SetUp() override {
    testing::TlsMaterial::Trusted();
    run_.agentRoot = "../";
    run_.endpointID = "EP-1";
    // With an empty path this is the server's base, so web function addresses land on this test's
    // server.
    run_.webFunctionBaseURL = server_.URL("");
    run_.agentVersion = "4.2.0";
    run_.cryptoManager = crypto::NewCryptoMgr({kPassPhrase});
    // The agent signs with the suite's key, under a manager made from the same pass phrase. The
    // header test checks the signature against signer_'s public key.
    run_.agentPrivateKey = key_;
    // The program's working directory: "../" is the agent root.
    fs::create_directories(root_.Path() / "kestrane");
    // The working directory belongs to the whole process, so it is saved here and restored in
    // TearDown. Relative paths then resolve inside root_: from root_/kestrane, the agent root
    // "../" is root_, and "../bin" is root_/bin.
    saved_ = fs::current_path();
    fs::current_path(root_.Path() / "kestrane");
  }

  // Restores the working directory that SetUp saved, so the next test starts where this one began.
  void TearDown() override { fs::current_path(saved_); }

  // InstallationPath "../bin" puts the file under root_/bin, given the working directory that
  // SetUp chose.
  static model::Operation Download(const std::string& url, const std::string& name) {
    model::Operation operation;
    operation.Type = "File";
    operation.Action = "Download";
    operation.URL = url;
    operation.Name = name;
    operation.InstallationPath = "../bin";
    return operation;
  }

  static model::Operation WebFunction(const std::string& variable, const std::string& valueAs = "") {
    model::Operation operation;
    operation.Type = "File";
    operation.Action = "WebFunction";
    // The address built from these fields ends in providers/vault/functions/token. valueAs chooses
    // how the answer is stored: "Base64" encodes it, while "base64" and "" keep it as is. variable
    // names the environment variable that is set.
    operation.WebFunction = {"token", "vault", valueAs, variable, ""};
    return operation;
  }

  std::string Logs() const { return logs_.Text(); }

  static std::shared_ptr<crypto::CryptoMgr> signer_;
  static std::string key_;
  TestServer server_;
  testing::ScopedTempDir root_;
  settings::RunValues run_;
  fs::path saved_;
  // Logs are captured down to trace level, so that warnings and proxy complaints can be searched
  // with Logs().
  testing::LogCapture logs_{kestrane::log::kTrace};
};

std::shared_ptr<crypto::CryptoMgr> DownloadActionTest::signer_;
std::string DownloadActionTest::key_;

// RequestURL picks the first that is set: the broker path, then the operation's URL, then an
// address built for the web function.
TEST_F(DownloadActionTest, RequestAddresses) {
  model::Operation operation = WebFunction("V");
  // The broker path is trimmed and its %s takes the endpoint ID, then it is joined to the web
  // function base. "  /broker/%s/pkg  " with endpoint "E" gives server_.URL("/broker/E/pkg").
  operation.VeskBrokerPath = "  /broker/%s/pkg  ";
  operation.URL = "https://elsewhere/file";
  run_.endpointID = "E";
  EXPECT_EQ(*RequestURL(operation, run_), server_.URL("/broker/E/pkg"));  // the broker path wins
  operation.VeskBrokerPath.clear();
  EXPECT_EQ(*RequestURL(operation, run_), "https://elsewhere/file");
  operation.URL.clear();
  // With neither set, the address is base +
  // /webFunctions/endpoints/<endpoint>/providers/<provider>/functions/<name>.
  EXPECT_EQ(*RequestURL(operation, run_), server_.URL("/webFunctions/endpoints/E/providers/vault/functions/token"));
  operation.WebFunction.Provider.clear();
  // An empty provider is an error, not an address with an empty segment.
  EXPECT_EQ(RequestURL(operation, run_).error().Text(), "ErrInvalidWebFunction");
}

TEST_F(DownloadActionTest, HeadersCarryAVerifiableSignatureOverTheEmptyText) {
  run_.endpointID = "EP-9";
  const http::Headers headers = RequestHeaders(run_);
  EXPECT_EQ(headers.at("endpointID").front(), "EP-9");
  EXPECT_EQ(headers.at("Vorantium-Agent-Version").front(), "4.2.0");
  EXPECT_EQ(headers.at("Accept-Encoding").front(), "*");
  const std::string signature = headers.at("Vorantium-Agent-Payload-Sign").front();
  // The result is an error value, which is empty when the signature checks out; the signed text is
  // the empty string.
  EXPECT_FALSE(signer_->VerifyDataWithPublicKeyString(signature, "", *signer_->EncodePublicKey()));

  // A private key that cannot be used leaves the signature header empty; RequestHeaders itself
  // does not fail.
  run_.agentPrivateKey = "not a key";
  EXPECT_EQ(RequestHeaders(run_).at("Vorantium-Agent-Payload-Sign").front(), "");
}

TEST_F(DownloadActionTest, DownloadStoresTheFileWithTheSignedHeaders) {
  server_.Serve("/files/tool.bin", "tool");
  // DownloadAction returns an error value that is empty on success, hence ASSERT_FALSE.
  ASSERT_FALSE(DownloadAction("tx", run_, Download(server_.URL("/files/tool.bin"), "tool.bin")));
  EXPECT_EQ(testing::ReadFile(root_.Path() / "bin/tool.bin"), "tool");
  const Received sent = server_.Requests().back();
  EXPECT_EQ(sent.Header("endpointID"), "EP-1");
  EXPECT_EQ(sent.Header("Vorantium-Agent-Version"), "4.2.0");
  EXPECT_FALSE(sent.Header("Vorantium-Agent-Payload-Sign").empty());

  // A web function with an installation path is stored under the agent root it is given.
  server_.Serve("/webFunctions/endpoints/EP-1/providers/vault/functions/token", "{\"k\":1}");
  model::Operation operation = WebFunction("UNUSED");
  operation.Name = "settings.json";
  // A web function's InstallationPath is taken under run.agentRoot: "../" + "conf" + the name
  // gives root_/conf/settings.json.
  operation.WebFunction.InstallationPath = "conf";
  ASSERT_FALSE(DownloadAction("tx", run_, operation));
  EXPECT_EQ(testing::ReadFile(root_.Path() / "conf/settings.json"), "{\"k\":1}");
  const fs::path elsewhere = root_.Path() / "other-agent";
  // Only the agent root changes, which shows that the stored path follows agentRoot and not the
  // working directory.
  settings::RunValues other = run_;
  other.agentRoot = elsewhere.string();
  ASSERT_FALSE(DownloadAction("tx", other, operation));
  EXPECT_EQ(testing::ReadFile(elsewhere / "conf/settings.json"), "{\"k\":1}");
}

TEST_F(DownloadActionTest, FailuresAreClassifiedWithoutTheSignature) {
  server_.Serve("/files/tool.bin", "tool");
  model::Operation operation = Download(server_.URL("/files/tool.bin"), "tool.bin");
  // Sixty-four 'a' characters have the length of a SHA-256 digest but are not the digest of
  // "tool", so the check fails.
  operation.FileHash = std::string(64, 'a');
  operation.FileHashType = "SHA256";
  // The error text must not carry the signature header; its first 40 characters are looked for in
  // it.
  const std::string signature = RequestHeaders(run_).at("Vorantium-Agent-Payload-Sign").front();
  const std::string text = DownloadAction("tx", run_, operation).Text();
  // Classified failures read "<area> | <kind> | message", with the operation quoted after
  // "configuration : ".
  EXPECT_THAT(text, StartsWith("Download | ChecksumValidationFailed | Unable to Download file for configuration : {"));
  EXPECT_THAT(text, HasSubstr("with error : ErrChecksumInvalid"));
  EXPECT_THAT(text, Not(HasSubstr(signature.substr(0, 40))));
  // A download that fails its check leaves no file at the installation path.
  EXPECT_FALSE(fs::exists(root_.Path() / "bin/tool.bin"));

  // Nothing listens on ClosedPort(), which gives a Connection failure. A missing path on a live
  // server gives an Operational one.
  operation = Download("https://127.0.0.1:" + std::to_string(testing::ClosedPort()) + "/x", "x");
  EXPECT_THAT(DownloadAction("tx", run_, operation).Text(), StartsWith("Network | Connection | Unable to Download"));
  operation = Download(server_.URL("/absent"), "x");
  EXPECT_THAT(DownloadAction("tx", run_, operation).Text(), StartsWith("Internal | Operational | Unable to Download"));

  // An action this code does not handle returns a bare error without the classified prefix.
  operation.Action = "Upload";
  EXPECT_EQ(DownloadAction("tx", run_, operation).Text(), "ErrUnsupportedDownloadLocation");
  operation = WebFunction("V");
  operation.WebFunction.Name.clear();
  // Errors from RequestURL come back wrapped as ErrFailedToGetRequestURL: <cause>.
  EXPECT_EQ(DownloadAction("tx", run_, operation).Text(), "ErrFailedToGetRequestURL: ErrInvalidWebFunction");
}

// Without a type, the type is taken from the hash's length: 64 characters as SHA-256 and 40 as
// SHA-1. Any other length passes with only a warning.
TEST_F(DownloadActionTest, HashWithoutTypeIsCheckedByItsLength) {
  server_.Serve("/files/tool.bin", "tool");
  model::Operation operation = Download(server_.URL("/files/tool.bin"), "tool.bin");
  operation.FileHash = std::string(64, 'a');  // a SHA-256 length that does not match
  EXPECT_THAT(DownloadAction("tx", run_, operation).Text(), StartsWith("Download | ChecksumValidationFailed"));
  operation.FileHash = "d5e6fe5e1b4fbd4c3f8e1c70d1fc4d63a2d3b34e";  // SHA-1 of something else
  EXPECT_THAT(DownloadAction("tx", run_, operation).Text(), StartsWith("Download | ChecksumValidationFailed"));
  operation.FileHash = "abc";  // no known length: accepted, with a warning
  EXPECT_FALSE(DownloadAction("tx", run_, operation));
  EXPECT_THAT(Logs(), HasSubstr("WARN"));
  EXPECT_THAT(Logs(), HasSubstr("the download is not verified"));
}

TEST_F(DownloadActionTest, HashOfATypeWithoutValidatorIsRefusedBeforeDownloading) {
  server_.Serve("/files/tool.bin", "tool");
  model::Operation operation = Download(server_.URL("/files/tool.bin"), "tool.bin");
  operation.FileHash = std::string(64, 'a');
  // None of these spellings has a validator. Each gets the same message with its own type quoted.
  for (const char* type : {"SHA512", "SHA-256", "crc32"}) {
    operation.FileHashType = type;
    EXPECT_EQ(DownloadAction("tx", run_, operation).Text(),
              std::string("Internal | Operational | KSChecksumValidationError : Error Occurred because No Validator "
                          "for CheckSum Type : ") +
                  type + " is defined Err : ErrUnsupportedChecksumType");
  }
  // A count of zero shows that the type is refused before any request is sent.
  EXPECT_EQ(server_.Count("/files/tool.bin"), 0);
  EXPECT_FALSE(fs::exists(root_.Path() / "bin/tool.bin"));
  // NONE says that no check is wanted.
  operation.FileHashType = " none ";
  // The type is trimmed and matched without regard to case, so " none " turns off the check.
  EXPECT_FALSE(DownloadAction("tx", run_, operation));
}

TEST_F(DownloadActionTest, RedirectsNeitherLeaveHttpsNorTakeTheAgentsHeadersElsewhere) {
  const std::string function = "/webFunctions/endpoints/EP-1/providers/vault/functions/token";
  // TestServer(false) serves plain HTTP; `other` is HTTPS on a second port.
  TestServer plain(false);
  TestServer other;  // another origin: the same host, another port
  for (TestServer* server : {&plain, &other}) {
    server->Serve("/files/tool.bin", "elsewhere");
    server->Serve(function, "elsewhere");
  }
  // Builds a handler that answers every request with a 302 to `url`.
  const auto redirectTo = [&](const std::string& url) {
    return [url](const Received&) { return Answer{302, "", {{"Location", url}}}; };
  };
  // These are the agent's own headers, which must reach no origin other than the one first asked.
  const auto expectNoAgentHeaders = [](const Received& sent) {
    for (const char* name : {"endpointID", "Vorantium-Agent-Version", "Vorantium-Agent-Payload-Sign", "Vorantium-Agent-OS"})
      EXPECT_EQ(sent.Header(name), "") << name << " reached " << sent.path;
  };

  // To plain HTTP: refused, nothing stored, nothing sent there.
  server_.Handle("/files/tool.bin", redirectTo(plain.URL("/files/tool.bin")));
  const std::string refused = DownloadAction("tx", run_, Download(server_.URL("/files/tool.bin"), "a.bin")).Text();
  EXPECT_THAT(refused, StartsWith("Network | Connection | Unable to Download file"));
  EXPECT_THAT(refused, HasSubstr("refused a redirect from https to http"));
  EXPECT_FALSE(fs::exists(root_.Path() / "bin/a.bin"));
  server_.Handle(function, redirectTo(plain.URL(function)));
  ::unsetenv("KS_TEST_REDIRECT");
  EXPECT_THAT(DownloadAction("tx", run_, WebFunction("KS_TEST_REDIRECT")).Text(),
              AllOf(StartsWith("ErrFailedToExecuteRequestURL: "), HasSubstr("refused a redirect from https to http")));
  // A refused redirect sets no variable.
  EXPECT_EQ(std::getenv("KS_TEST_REDIRECT"), nullptr);
  // plain never got a request, so the refusal comes before anything is followed.
  EXPECT_TRUE(plain.Requests().empty());

  // To another HTTPS origin: followed, without the agent's headers.
  server_.Handle("/files/tool.bin", redirectTo(other.URL("/files/tool.bin")));
  ASSERT_FALSE(DownloadAction("tx", run_, Download(server_.URL("/files/tool.bin"), "b.bin")));
  EXPECT_EQ(testing::ReadFile(root_.Path() / "bin/b.bin"), "elsewhere");
  server_.Handle(function, redirectTo(other.URL(function)));
  ASSERT_FALSE(DownloadAction("tx", run_, WebFunction("KS_TEST_REDIRECT")));
  EXPECT_STREQ(std::getenv("KS_TEST_REDIRECT"), "elsewhere");
  // Two requests arrived: one from the download and one from the web function.
  ASSERT_EQ(other.Requests().size(), 2u);
  for (const Received& sent : other.Requests()) expectNoAgentHeaders(sent);
  // The same origin under another name is another origin too.
  server_.Handle("/files/tool.bin", redirectTo(server_.LocalhostURL("/files/elsewhere.bin")));
  server_.Serve("/files/elsewhere.bin", "named");
  ASSERT_FALSE(DownloadAction("tx", run_, Download(server_.URL("/files/tool.bin"), "c.bin")));
  expectNoAgentHeaders(server_.Requests().back());
}

TEST_F(DownloadActionTest, WebFunctionAnswersAreLimitedAndNeverKeepALaterInstallerFromStarting) {
  const std::string path = "/webFunctions/endpoints/EP-1/providers/vault/functions/token";
  // An answer of exactly kMaxWebFunctionAnswer bytes is accepted. One byte more is refused, and
  // the message gives the limit as 65536 bytes.
  server_.Serve(path, std::string(kMaxWebFunctionAnswer, 'v'));
  testing::ScopedEnv limit("KS_TEST_LIMIT", std::nullopt);
  ASSERT_FALSE(DownloadAction("tx", run_, WebFunction("KS_TEST_LIMIT")));
  EXPECT_EQ(std::string(std::getenv("KS_TEST_LIMIT")).size(), kMaxWebFunctionAnswer);

  server_.Serve(path, std::string(kMaxWebFunctionAnswer + 1, 'w'));
  testing::ScopedEnv over("KS_TEST_OVER", std::nullopt);
  EXPECT_EQ(DownloadAction("tx", run_, WebFunction("KS_TEST_OVER")).Text(),
            "ErrReadingRequestBody: the body is larger than 65536 bytes");
  // An answer over the limit sets no variable.
  EXPECT_EQ(std::getenv("KS_TEST_OVER"), nullptr);

  // Answers that together would fill the room of an exec: the variable that would overfill it
  // is refused, and a program can still be started.
  server_.Serve(path, std::string(kMaxWebFunctionAnswer, 'v'));
  std::deque<std::string> names;
  std::vector<std::unique_ptr<testing::ScopedEnv>> restore;
  std::string refused;
  // Each answer is 65536 bytes, stored Base64-encoded as 87,384 bytes. Variables are added until
  // the first refusal, with 64 as the bound: 64 × 87,384 is about 5.6 MB.
  for (int i = 0; i < 64 && refused.empty(); ++i) {
    names.push_back("KS_TEST_FILL_" + std::to_string(i));
    restore.push_back(std::make_unique<testing::ScopedEnv>(names.back().c_str(), std::nullopt));
    refused = DownloadAction("tx", run_, WebFunction(names.back(), "Base64")).Text();
  }
  // The refusal names the last variable tried, and that variable stays unset.
  EXPECT_THAT(refused, StartsWith("ErrFailedSetEnv: setenv " + names.back() + ": the environment would grow to "));
  EXPECT_EQ(std::getenv(names.back().c_str()), nullptr);
  // A shell still starts and returns its status, so the environment was kept within what an exec
  // accepts.
  EXPECT_EQ(testing::Shell("exit 7").status, 7);
}

TEST_F(DownloadActionTest, WebFunctionSetsTheEnvironmentVariable) {
  const std::string path = "/webFunctions/endpoints/EP-1/providers/vault/functions/token";
  server_.Serve(path, "abc");
  // Lowercase "base64" is not the Base64 mode, so the value stays "abc". "Base64" stores "YWJj".
  ASSERT_FALSE(DownloadAction("tx", run_, WebFunction("KS_TEST_PLAIN", "base64")));
  EXPECT_STREQ(std::getenv("KS_TEST_PLAIN"), "abc");
  ASSERT_FALSE(DownloadAction("tx", run_, WebFunction("KS_TEST_B64", "Base64")));
  EXPECT_STREQ(std::getenv("KS_TEST_B64"), "YWJj");
  // Web function requests carry the platform's name in Vorantium-Agent-OS.
  EXPECT_EQ(server_.Requests().back().Header("Vorantium-Agent-OS"), "linux");

  // A name containing '=' and an empty name are both refused when the variable is set.
  EXPECT_THAT(DownloadAction("tx", run_, WebFunction("BAD=NAME")).Text(), StartsWith("ErrFailedSetEnv: "));
  EXPECT_THAT(DownloadAction("tx", run_, WebFunction("")).Text(), StartsWith("ErrFailedSetEnv: "));

  // A non-200 answer becomes ErrRequestStatusNotOk with the status quoted, and no variable is set.
  server_.Handle(path, [](const Received&) { return Answer{404, "gone"}; });
  ::unsetenv("KS_TEST_404");
  EXPECT_THAT(DownloadAction("tx", run_, WebFunction("KS_TEST_404")).Text(),
              StartsWith("ErrRequestStatusNotOk: {Status:404 Not Found StatusCode:404"));
  EXPECT_EQ(std::getenv("KS_TEST_404"), nullptr);

  // An unreachable web function base is reported as ErrClientOffline, inside
  // ErrFailedToExecuteRequestURL.
  run_.webFunctionBaseURL = "https://127.0.0.1:" + std::to_string(testing::ClosedPort());
  EXPECT_THAT(DownloadAction("tx", run_, WebFunction("KS_TEST_404")).Text(),
              StartsWith("ErrFailedToExecuteRequestURL: ErrClientOffline : "));
}

TEST_F(DownloadActionTest, ProxySettingFromTheCommandLine) {
  // An empty setting gives no proxy.
  EXPECT_FALSE(GetProxySetting("tx", run_.encodedProxySetting));
  // Lowercase keys decode here, just as the capitalised ones in the tinyproxy setting below.
  run_.encodedProxySetting = crypto::Base64Encode(R"({"ip":"127.0.0.1","port":3128,"password":"pw"})");
  std::optional<http::ProxySetting> setting = GetProxySetting("tx", run_.encodedProxySetting);
  ASSERT_TRUE(setting);
  EXPECT_EQ(setting->IP, "127.0.0.1");
  EXPECT_EQ(setting->Port, 3128);

  const std::string path = "/webFunctions/endpoints/EP-1/providers/vault/functions/token";
  server_.Serve(path, "abc");
  // Text that is not Base64, and Base64 that is not JSON, both fall back to a direct request. The
  // action still succeeds and logs ErrAgentProxy.
  for (const std::string& bad : {std::string("%%% not base64"), crypto::Base64Encode("not json")}) {
    run_.encodedProxySetting = bad;
    EXPECT_FALSE(DownloadAction("tx", run_, WebFunction("KS_TEST_PROXY")));  // goes out directly
  }
  EXPECT_THAT(Logs(), HasSubstr("ErrAgentProxy Failed to decrypt base64 proxy setting with err: "));
  EXPECT_THAT(Logs(), HasSubstr("ErrAgentProxy Failed to Unmarshal Proxy Details with err: "));
  // A setting that breaks off after its password, or has a value of the wrong type: the
  // decoder's complaint does not quote the password.
  for (const char* bad : {R"({"UserName":"agent","Password":"s3cret-pass", oops})",
                          R"({"Password":"s3cret-pass","Port":"s3cret-pass"})",
                          R"({"Password":"s3cret-pass)"}) {
    // Each of the three broken settings gives no proxy, and none of the logged decoder errors may
    // quote the password.
    run_.encodedProxySetting = crypto::Base64Encode(bad);
    EXPECT_FALSE(GetProxySetting("tx", run_.encodedProxySetting)) << bad;
  }
  EXPECT_THAT(Logs(), Not(HasSubstr("s3cret-pass")));

  // Through tinyproxy to a plain server: the proxy's Via header shows the route.
  testing::Tinyproxy proxy("agent", "pw");
  // Behind the proxy sits a plain HTTP server. The setting's user name and password match those
  // the proxy was started with.
  TestServer plain(false);
  plain.Serve(path, "via proxy");
  run_.webFunctionBaseURL = plain.URL("");
  run_.encodedProxySetting = crypto::Base64Encode(
      R"({"IP":"127.0.0.1","Port":)" + std::to_string(proxy.Port()) + R"(,"UserName":"agent","Password":"pw","Protocol":"http"})");
  ASSERT_FALSE(DownloadAction("tx", run_, WebFunction("KS_TEST_PROXY")));
  EXPECT_STREQ(std::getenv("KS_TEST_PROXY"), "via proxy");
  // The Via header added by tinyproxy shows that the request went through the proxy.
  EXPECT_THAT(plain.Requests().back().Header("Via"), HasSubstr("tinyproxy"));
  // The password appears in the logs neither quoted nor in key:value form.
  EXPECT_THAT(Logs(), Not(HasSubstr("\"pw\"")));
  EXPECT_THAT(Logs(), Not(HasSubstr("Password:pw")));
}

}  // namespace
}  // namespace kestrane::operators
