// The downloader against a real HTTPS server on loopback: mirrors, retries through the clock,
// redirects, naming, side files, proxies, and the rule that nothing half-written ever replaces
// a file at the destination.
#include "common/download/download.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <limits>

#include "common/download/naming.h"
#include "common/http/service.h"
#include "common/log/log.h"
#include "common/os/space.h"
#include "tests/files/support.h"
#include "tests/support/http/test_server.h"
#include "tests/support/file_size_limit.h"
#include "tests/support/log_capture.h"
#include "tests/support/scoped_env.h"
#include "tests/support/scoped_temp_dir.h"
#include "tests/support/sleep_recorder.h"

namespace kestrane::download {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using testing::Answer;
using testing::Received;
using testing::TestServer;

constexpr const char* kBody = "package bytes";
constexpr const char* kBodySha256 = "2e547448dcd0f2fcd9dbc386d33f1553369883451898177559bcf3e3b1083d16";


// The names in a folder.
std::vector<std::string> Listing(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

class DownloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::TlsMaterial::Trusted();
    server_.Serve("/pkg/file.bin", kBody);
  }

  Config Request(const std::string& path, const std::string& name = "file.bin") {
    Config request;
    request.URL = server_.URL(path);
    request.FileName = name;
    request.DownloadLocation = dir_ / "out";
    request.CheckSumType = checksum::kNone;
    return request;
  }

  Response Download(Config& request, const http::ClientConfig& client = {}) {
    return NewDownloadService(http::kTLSClientType, client)->Download(request);
  }

  std::string Out(const std::string& name) { return dir_ / ("out/" + name); }

  TestServer server_;
  testing::ScopedTempDir dir_;
};

TEST_F(DownloadTest, StoresTheFileAndChecksItsDigest) {
  Config request = Request("/pkg/file.bin");
  request.CheckSum = kBodySha256;
  request.CheckSumType = checksum::kSHA256;
  Response response = Download(request);
  ASSERT_FALSE(response.Error) << response.Error.Text();
  EXPECT_EQ(response.ErrorCode, "");
  EXPECT_EQ(response.Destination, Out("file.bin"));
  EXPECT_EQ(testing::ReadFile(Out("file.bin")), kBody);
  EXPECT_EQ(Listing(dir_ / "out"), std::vector<std::string>{"file.bin"});  // no temporary left
}

TEST_F(DownloadTest, MismatchLeavesThePreviousFileAndNoPartialOne) {
  std::filesystem::create_directories(dir_ / "out");
  std::ofstream(Out("file.bin")) << "previous";
  Config request = Request("/pkg/file.bin");
  request.CheckSum = std::string(64, '0');
  request.CheckSumType = checksum::kSHA256;
  Response response = Download(request);
  EXPECT_EQ(response.ErrorCode, "ChecksumValidationFailed");
  EXPECT_EQ(response.Error.Text(), "ErrChecksumInvalid");
  EXPECT_EQ(response.Size, static_cast<std::int64_t>(std::string(kBody).size()));
  EXPECT_EQ(testing::ReadFile(Out("file.bin")), "previous");
  EXPECT_EQ(Listing(dir_ / "out"), std::vector<std::string>{"file.bin"});
}

TEST_F(DownloadTest, BodyThatEndsEarlyLeavesThePreviousFile) {
  server_.Handle("/cut", [](const Received&) {
    return Answer::Stream(1 << 20, [](std::uint64_t, std::size_t n, std::string& out) { out.append(n, 'x'); }, 100000);
  });
  std::filesystem::create_directories(dir_ / "out");
  std::ofstream(Out("file.bin")) << "previous";
  Config request = Request("/cut");
  Response response = Download(request);
  EXPECT_EQ(response.ErrorCode, "HandleResponseFailed");
  EXPECT_THAT(response.Error.Text(), HasSubstr("unexpected EOF"));
  EXPECT_EQ(testing::ReadFile(Out("file.bin")), "previous");
  EXPECT_EQ(Listing(dir_ / "out"), std::vector<std::string>{"file.bin"});
}

TEST_F(DownloadTest, BodyLargerThanTheDiskLeavesThePreviousFileAndNoPartialOne) {
  // The server offers 2 GB; the transfer stops at the first refused write, so about a
  // megabyte crosses loopback.
  server_.Handle("/huge", [](const Received&) {
    return Answer::Stream(std::uint64_t{2} << 30, [](std::uint64_t, std::size_t n, std::string& out) { out.append(n, 'x'); });
  });
  std::filesystem::create_directories(dir_ / "out");
  std::ofstream(Out("file.bin")) << "previous";
  Config request = Request("/huge");
  Response response;
  {
    testing::FileSizeLimit smallDisk(1 << 20);
    response = Download(request);
  }
  EXPECT_EQ(response.ErrorCode, "HandleResponseFailed");
  EXPECT_EQ(response.Error.Text(), "write " + Out("file.bin") + ": file too large");
  EXPECT_EQ(testing::ReadFile(Out("file.bin")), "previous");
  EXPECT_EQ(Listing(dir_ / "out"), std::vector<std::string>{"file.bin"});
}

TEST_F(DownloadTest, BodyLargerThanTheFreeSpaceLessTheReserveIsRefusedOrStopped) {
  // The file system has the reserve and 1000 bytes more to give.
  const auto small = [](int) { return Result<std::uint64_t>(os::kSpaceReserve + 1000); };
  const auto fill = [](std::uint64_t, std::size_t n, std::string& out) { out.append(n, 'x'); };
  const auto chunked = [&](std::uint64_t size) {
    Answer answer = Answer::Stream(size, fill);
    answer.chunked = true;
    return answer;
  };
  server_.Handle("/declared", [&](const Received&) { return Answer::Stream(4 << 20, fill); });
  server_.Handle("/undeclared", [&](const Received&) { return chunked(4 << 20); });
  server_.Handle("/fits", [&](const Received&) { return Answer::Stream(1000, fill); });
  server_.Handle("/fits-undeclared", [&](const Received&) { return chunked(1000); });
  std::filesystem::create_directories(dir_ / "out");
  std::ofstream(Out("file.bin")) << "previous";

  const std::string folder = dir_ / "out";
  const std::string free = std::to_string(os::kSpaceReserve + 1000);
  const std::string reserve = std::to_string(os::kSpaceReserve);
  struct Case {
    const char* path;
    std::string error;
  } cases[] = {
      {"/declared", "the body of 4194304 bytes does not fit in " + folder + ": " + free + " bytes are free and " +
                        reserve + " must stay free"},
      {"/undeclared", "the body grew past the free space of " + folder + ": " + free + " bytes were free and " +
                          reserve + " must stay free"},
  };
  for (const Case& c : cases) {
    Config request = Request(c.path);
    request.FreeSpace = small;
    Response response = Download(request);
    EXPECT_EQ(response.ErrorCode, "HandleResponseFailed") << c.path;
    EXPECT_EQ(response.Error.Text(), c.error);
    EXPECT_EQ(testing::ReadFile(Out("file.bin")), "previous");
    EXPECT_EQ(Listing(dir_ / "out"), std::vector<std::string>{"file.bin"});
  }
  for (const char* path : {"/fits", "/fits-undeclared"}) {
    Config request = Request(path);
    request.FreeSpace = small;
    Response response = Download(request);
    ASSERT_FALSE(response.Error) << path << ": " << response.Error.Text();
    EXPECT_EQ(testing::ReadFile(Out("file.bin")), std::string(1000, 'x'));
  }
}

TEST_F(DownloadTest, ReplacedFileKeepsItsModeAndOwnerAndLinksKeepPointingAtIt) {
  namespace fs = std::filesystem;
  fs::create_directories(dir_ / "out");
  fs::create_directories(dir_ / "real");
  // An executable of another owner; only root can give a file away.
  std::ofstream(Out("file.bin")) << "previous";
  ASSERT_EQ(::chmod(Out("file.bin").c_str(), 0751), 0);
  const bool root = ::geteuid() == 0;
  if (root) {
    ASSERT_EQ(::chown(Out("file.bin").c_str(), 4321, 4322), 0);
  }
  // A link to a file in another folder, and one whose file does not exist yet.
  std::ofstream(dir_ / "real/tool.bin") << "old tool";
  ASSERT_EQ(::chmod((dir_ / "real/tool.bin").c_str(), 0700), 0);
  fs::create_symlink("../real/tool.bin", Out("tool.bin"));
  fs::create_symlink(dir_ / "real/new.bin", Out("new.bin"));

  for (const char* name : {"file.bin", "tool.bin", "new.bin"}) {
    Config request = Request("/pkg/file.bin", name);
    Response response = Download(request);
    ASSERT_FALSE(response.Error) << name << ": " << response.Error.Text();
    EXPECT_EQ(response.Destination, Out(name));
  }
  struct stat replaced {};
  ASSERT_EQ(::stat(Out("file.bin").c_str(), &replaced), 0);
  EXPECT_EQ(testing::ReadFile(Out("file.bin")), kBody);
  EXPECT_EQ(replaced.st_mode & 07777, 0751u);
  if (root) {
    EXPECT_EQ(std::pair(replaced.st_uid, replaced.st_gid), std::pair(uid_t{4321}, gid_t{4322}));
  }

  EXPECT_TRUE(fs::is_symlink(Out("tool.bin")));
  EXPECT_TRUE(fs::is_symlink(Out("new.bin")));
  EXPECT_EQ(testing::ReadFile(dir_ / "real/tool.bin"), kBody);
  EXPECT_EQ(testing::ReadFile(dir_ / "real/new.bin"), kBody);
  EXPECT_EQ(fs::status(dir_ / "real/tool.bin").permissions(), fs::perms::owner_all);
  // No temporary file is left in either folder.
  EXPECT_EQ(Listing(dir_ / "out"), (std::vector<std::string>{"file.bin", "new.bin", "tool.bin"}));
  EXPECT_EQ(Listing(dir_ / "real"), (std::vector<std::string>{"new.bin", "tool.bin"}));
}

TEST_F(DownloadTest, TimeLimitsNearTheirMaximumAreClampedNotExpired) {
  for (std::int64_t huge : {std::int64_t{1'000'000'000}, std::numeric_limits<std::int64_t>::max()}) {
    http::ClientConfig client;
    client.TimeoutMinute = huge;
    client.IdleConnTimeoutMinute = huge;
    client.DialTimeoutSecond = huge;
    client.DialKeepAliveSecond = huge;
    client.TLSHandshakeTimeoutSecond = huge;
    client.ExpectContinueTimeoutSecond = huge;
    Config request = Request("/pkg/file.bin");
    Response response = Download(request, client);
    EXPECT_FALSE(response.Error) << huge << ": " << response.Error.Text();
  }
}

TEST_F(DownloadTest, StatusesThatAreNotStored) {
  server_.Handle("/missing", [](const Received&) { return Answer{404, "no"}; });
  server_.Handle("/denied", [](const Received&) { return Answer{401, "no"}; });
  server_.Handle("/teapot", [](const Received&) { return Answer{418, "no"}; });
  testing::SleepRecorder sleeps;
  struct Case {
    const char* path;
    const char* code;
    const char* error;
  } cases[] = {
      {"/missing", "HandleResponseFailed", "Failed to download. StatusCode 404"},
      {"/denied", "WithoutProxyRequestExecutionFailed", "Failed to download. StatusCode 401"},
      {"/teapot", "HandleResponseFailed", "Failed to download. StatusCode 418"},
  };
  for (const Case& c : cases) {
    Config request = Request(c.path);
    request.DownloadRetryCount = 3;  // no mirror sites: one attempt whatever the count
    Response response = Download(request);
    EXPECT_EQ(response.ErrorCode, c.code) << c.path;
    EXPECT_EQ(response.Error.Text(), c.error);
    EXPECT_EQ(server_.Count(c.path), 1);
  }
  EXPECT_TRUE(sleeps.Waits().empty());
  EXPECT_FALSE(std::filesystem::exists(dir_ / "out"));
}

TEST_F(DownloadTest, RetriesAMirrorOnRetryableStatusesThroughTheClock) {
  server_.Handle("/busy", [](const Received&) { return Answer{429, "later"}; });
  testing::SleepRecorder sleeps;
  Config request = Request("/pkg/file.bin");
  request.MirrorSites = {{server_.URL("/busy")}};
  request.DownloadRetryCount = 3;
  request.DownloadRetryDelay = std::chrono::seconds(1);
  Response response = Download(request);
  ASSERT_FALSE(response.Error) << response.Error.Text();
  EXPECT_EQ(server_.Count("/busy"), 3);
  EXPECT_EQ(server_.Count("/pkg/file.bin"), 1);
  EXPECT_EQ(sleeps.Waits(), (std::vector<std::int64_t>{1, 1}));
  EXPECT_FALSE(response.MirrorFailure);
  // The mirror got the main address and checksum as headers; the request is the main one again.
  EXPECT_EQ(server_.Requests().front().Header("url"), server_.URL("/pkg/file.bin"));
  EXPECT_EQ(server_.Requests().front().Header("checksumType"), "NONE");
  EXPECT_EQ(request.URL, server_.URL("/pkg/file.bin"));
}

TEST_F(DownloadTest, MirrorsAfterAnUnreachableOne) {
  const std::string unreachable = "https://127.0.0.1:" + std::to_string(testing::ClosedPort()) + "/m";
  server_.Serve("/mirror", "from mirror");

  Config request = Request("/pkg/file.bin");
  request.MirrorSites = {{unreachable}, {server_.URL("/mirror")}};
  Response response = Download(request);
  ASSERT_FALSE(response.Error) << response.Error.Text();
  EXPECT_FALSE(response.MirrorFailure);
  EXPECT_EQ(server_.Count("/pkg/file.bin"), 0);
  EXPECT_EQ(testing::ReadFile(Out("file.bin")), "from mirror");

  request = Request("/pkg/file.bin");
  request.MirrorSites = {{unreachable}, {unreachable}};
  response = Download(request);
  ASSERT_FALSE(response.Error) << response.Error.Text();
  EXPECT_TRUE(response.MirrorFailure);
  EXPECT_THAT(response.MirrorFailureError.Text(), StartsWith("ErrClientOffline : "));
  EXPECT_EQ(testing::ReadFile(Out("file.bin")), kBody);
}

TEST_F(DownloadTest, NamesTheFileFromTheResponse) {
  server_.Handle("/dl", [](const Received&) {
    return Answer{200, "tarball", {{"Content-Disposition", "attachment; filename=\"setup.tar.gz\""}}};
  });
  server_.Handle("/evil", [](const Received&) {
    return Answer{200, "evil", {{"Content-Disposition", "attachment; filename=\"../../etc/passwd\""}}};
  });
  Config request = Request("/dl", "");
  request.KeepOriginalName = true;
  ASSERT_FALSE(Download(request).Error);
  EXPECT_EQ(request.FileName, "setup.tar.gz");
  EXPECT_EQ(testing::ReadFile(Out("setup.tar.gz")), "tarball");

  request = Request("/pkg/file.bin?v=2", "");
  Response response = Download(request);
  ASSERT_FALSE(response.Error);
  EXPECT_EQ(request.FileName, LocalFileName(server_.URL("/pkg/file.bin?v=2"), {}, false));
  EXPECT_EQ(response.Destination, Out(request.FileName));

  request = Request("/evil", "");
  request.KeepOriginalName = true;
  ASSERT_FALSE(Download(request).Error);
  EXPECT_EQ(request.FileName, "evil");
  EXPECT_EQ(testing::ReadFile(Out("evil")), "evil");
}

TEST_F(DownloadTest, ChecksumFromTheSideFile) {
  server_.Serve("/pkg/file.bin.SHA256", std::string(kBodySha256) + "\n");
  server_.Serve("/pkg/file.bin.MD5", std::string("92B5EE36DD2EC180E12BF3344F9CF676\n"));
  Config request = Request("/pkg/file.bin");
  request.CheckSumType = checksum::kSHA256;
  Response response = Download(request);
  // SHA-256 compares exactly: the line break fails it.
  EXPECT_EQ(response.ErrorCode, "ChecksumValidationFailed");
  EXPECT_FALSE(std::filesystem::exists(Out("file.bin")));
  // MD5 forgives the line break (and the letter case).
  request = Request("/pkg/file.bin");
  request.CheckSumType = checksum::kMD5;
  response = Download(request);
  EXPECT_FALSE(response.Error) << response.Error.Text();

  server_.Serve("/pkg/file.bin.SHA256", kBodySha256);
  request = Request("/pkg/file.bin");
  request.CheckSumType = checksum::kSHA256;
  response = Download(request);
  ASSERT_FALSE(response.Error) << response.Error.Text();
  EXPECT_EQ(server_.Count("/pkg/file.bin.SHA256"), 2);
  EXPECT_EQ(Listing(dir_ / "out").size(), 3u);  // the file and its two side files

  // NONE fetches no side file.
  request = Request("/pkg/file.bin");
  ASSERT_FALSE(Download(request).Error);
  EXPECT_EQ(server_.Count("/pkg/file.bin.NONE"), 0);

  // A missing side file fails as its own download did.
  request = Request("/pkg/file.bin");
  request.CheckSumType = checksum::kSHA1;
  response = Download(request);
  EXPECT_EQ(response.ErrorCode, "HandleResponseFailed");
  EXPECT_EQ(response.Error.Text(), "Failed to download. StatusCode 404");
}

TEST_F(DownloadTest, SideFileLargerThanADigestFailsValidation) {
  server_.Handle("/pkg/file.bin.MD5", [](const Received&) {
    return Answer::Stream(1 << 30, [](std::uint64_t, std::size_t n, std::string& out) { out.append(n, 'a'); });
  });
  Config request = Request("/pkg/file.bin");
  request.CheckSumType = checksum::kMD5;
  Response response = Download(request);
  EXPECT_EQ(response.ErrorCode, "ChecksumValidationFailed");
  EXPECT_THAT(response.Error.Text(), HasSubstr("is larger than 4096 bytes"));
  EXPECT_TRUE(Listing(dir_ / "out").empty());
}

TEST_F(DownloadTest, RedirectsCarryTheHeadersAndStopAfterNine) {
  for (int i = 0; i < 20; ++i)
    server_.Handle("/r" + std::to_string(i), [i](const Received&) {
      return Answer{302, "", {{"Location", "/r" + std::to_string(i + 1)}}};
    });
  server_.Serve("/r9", "after nine");
  Config request = Request("/r0");
  request.Header["endpointID"] = "E-1";
  ASSERT_FALSE(Download(request).Error);
  for (const Received& received : server_.Requests()) EXPECT_EQ(received.Header("endpointID"), "E-1") << received.path;

  request = Request("/r10");
  Response response = Download(request);
  EXPECT_EQ(response.ErrorCode, "RequestExecutionFailed");
  EXPECT_THAT(response.Error.Text(), HasSubstr("stopped after 10 redirects"));

  server_.Handle("/away", [](const Received&) {
    return Answer{302, "", {{"Location", "https://127.0.0.1:" + std::to_string(testing::ClosedPort()) + "/x"}}};
  });
  request = Request("/away");
  EXPECT_EQ(Download(request).ErrorCode, "RequestExecutionFailed");
}

TEST_F(DownloadTest, FallsBackFromAFailingProxy) {
  using testing::RawServer;
  // Proxies that refuse the tunnel, one that takes the connection and never answers (its
  // connect time-out passes), and one that is not there.
  RawServer refusing[] = {RawServer(RawServer::Mode::kRefusingProxy, 407), RawServer(RawServer::Mode::kRefusingProxy, 500),
                          RawServer(RawServer::Mode::kRefusingProxy, 502), RawServer(RawServer::Mode::kRefusingProxy, 503)};
  RawServer silent(RawServer::Mode::kSilent);
  std::vector<int> ports = {silent.Port(), testing::ClosedPort()};
  for (const RawServer& proxy : refusing) ports.push_back(proxy.Port());
  for (int port : ports) {
    http::ClientConfig client;
    client.DialTimeoutSecond = 1;
    client.TLSHandshakeTimeoutSecond = 0;
    client.ProxySetting = {"127.0.0.1", port, "u", "p", "http"};
    Config request = Request("/pkg/file.bin");
    Response response = Download(request, client);
    EXPECT_FALSE(response.Error) << port << ": " << response.Error.Text();
  }
  EXPECT_EQ(server_.Count("/pkg/file.bin"), static_cast<int>(ports.size()));
  EXPECT_EQ(testing::ReadFile(Out("file.bin")), kBody);
}

TEST_F(DownloadTest, ProxyPasswordsReachNeitherTheTraceLinesNorTheError) {
  testing::LogCapture lines{kestrane::log::kTrace};
  const auto traced = []() -> log::Log& { return log::Get(); };

  // An explicit proxy that refuses, and one that cannot be reached: both fall back.
  testing::RawServer proxy407(testing::RawServer::Mode::kRefusingProxy);
  for (int port : {proxy407.Port(), testing::ClosedPort()}) {
    http::ClientConfig client;
    client.ProxySetting = {"127.0.0.1", port, "agent", "s3cret-pass", "http"};
    Config request = Request("/pkg/file.bin");
    request.LoggerFunc = traced;
    Response response = Download(request, client);
    EXPECT_FALSE(response.Error) << response.Error.Text();
  }
  // The environment's proxy, its credentials in the address, cannot be reached.
  testing::ScopedEnv proxy("HTTPS_PROXY", "http://agent:s3cret-pass@127.0.0.1:" + std::to_string(testing::ClosedPort()));
  testing::ScopedEnv noProxy("NO_PROXY", std::nullopt);
  testing::ScopedEnv lowerNoProxy("no_proxy", std::nullopt);
  http::ClientConfig client;
  client.UseIEProxy = true;
  Config request = Request("/pkg/file.bin");
  request.LoggerFunc = traced;
  Response response = Download(request, client);

  EXPECT_EQ(response.ErrorCode, "WithoutProxyRequestExecutionFailed");
  EXPECT_THAT(response.Error.Text(), HasSubstr("proxyconnect"));
  EXPECT_THAT(response.Error.Text(), Not(HasSubstr("s3cret-pass")));
  EXPECT_THAT(lines.Text(), HasSubstr("retrying without Proxy"));
  EXPECT_THAT(lines.Text(), HasSubstr("Failed to execute request without Proxy"));
  EXPECT_THAT(lines.Text(), Not(HasSubstr("s3cret-pass")));
}

TEST_F(DownloadTest, BadRequests) {
  Config request = Request("/pkg/file.bin");
  request.URL = "ht tp://not an address";
  Response response = Download(request);
  EXPECT_EQ(response.ErrorCode, "RequestCreationFailed");

  // A folder that cannot be made.
  std::ofstream(dir_ / "blocker") << "a file";
  request = Request("/pkg/file.bin");
  request.DownloadLocation = dir_ / "blocker/sub";
  response = Download(request);
  EXPECT_EQ(response.ErrorCode, "HandleResponseFailed");

  // A server whose certificate has expired is not read from.
  TestServer expired(true, testing::Certificate::kExpired);
  expired.Serve("/pkg/file.bin", kBody);
  request = Request("/pkg/file.bin");
  request.URL = expired.URL("/pkg/file.bin");
  response = Download(request);
  EXPECT_EQ(response.ErrorCode, "RequestExecutionFailed");
  EXPECT_THAT(response.Error.Text(), HasSubstr("certificate has expired"));
  EXPECT_FALSE(std::filesystem::exists(Out("file.bin")));

  request = Request("/pkg/file.bin");
  request.CheckSumType = checksum::Type{};
  response = Download(request);
  EXPECT_EQ(response.ErrorCode, "ChecksumServiceCreationFailed");
  EXPECT_EQ(response.Error.Text(), "ErrUnsupportedChecksumType");
}

}  // namespace
}  // namespace kestrane::download
