// Downloads one large file from a loopback HTTPS server with the program's downloader and with
// `curl -o`, side by side in one run, and prints throughput ratios, the share that checksum
// validation adds, and how far the peak memory grew.
//   kestrane-download-bench [megabytes]     (default 500)
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "common/download/download.h"
#include "common/http/service.h"
#include "tests/support/http/test_server.h"
#include "tests/support/scoped_temp_dir.h"
#include "tests/support/shell.h"

namespace {

using namespace kestrane;
using Clock = std::chrono::steady_clock;

// The alphabet over and over. Served from one prepared run of it, so that making the body costs
// the server a copy and leaves the cores to the transfer that is measured.
void Fill(std::uint64_t offset, std::size_t length, std::string& out) {
  static const std::string pattern = [] {
    std::string text(64 * 1024 + 26, ' ');
    for (std::size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>('a' + i % 26);
    return text;
  }();
  out.clear();
  while (out.size() < length) {
    const std::size_t start = static_cast<std::size_t>((offset + out.size()) % 26);
    out.append(pattern, start, std::min(length - out.size(), pattern.size() - start));
  }
}

// The stream the server sends, for the expected digest.
class Generated final : public checksum::Reader {
 public:
  explicit Generated(std::uint64_t size) : left_(size) {}
  Result<std::size_t> Read(std::span<char> buffer) override {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), left_));
    std::string chunk;
    Fill(offset_, n, chunk);
    std::copy(chunk.begin(), chunk.end(), buffer.begin());
    offset_ += n;
    left_ -= n;
    return n;
  }

 private:
  std::uint64_t offset_ = 0;
  std::uint64_t left_;
};

long PeakKilobytes() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

double Seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

double Ours(const testing::TestServer& server, const testing::ScopedTempDir& dir, const std::string& checksum) {
  download::Config request;
  request.URL = server.URL("/big");
  // A new file each time, as curl's is: replacing the previous 500 MB file would add the cost of
  // freeing it to one side only.
  request.FileName = checksum.empty() ? "plain.bin" : "checked.bin";
  request.DownloadLocation = dir.Path().string();
  request.CheckSum = checksum;
  request.CheckSumType = checksum.empty() ? checksum::kNone : checksum::kSHA256;
  ::sync();  // the previous download's pages reach the disk outside the time measured
  const Clock::time_point start = Clock::now();
  download::Response response = download::NewDownloadService(http::kTLSClientType, {})->Download(request);
  const double seconds = Seconds(start);
  if (response.Error) {
    std::fprintf(stderr, "download failed: %s\n", response.Error.Text().c_str());
    std::exit(1);
  }
  return seconds;
}

}  // namespace

int main(int argc, char** argv) {
  const std::uint64_t megabytes = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 500;
  const std::uint64_t size = megabytes << 20;
  testing::TestServer server;
  server.Handle("/big", [size](const testing::Received&) { return testing::Answer::Stream(size, Fill); });
  testing::ScopedTempDir dir;
  Generated stream(size);
  const std::string digest = *checksum::GetService(checksum::kSHA256)->Calculate(stream);

  const long restKilobytes = PeakKilobytes();
  ::sync();
  const Clock::time_point curlStart = Clock::now();
  const testing::ShellOutput curl = testing::Shell("curl -sS --http1.1 --cacert " + testing::TlsMaterial::Trusted().caFile +
                                                   " -o " + dir.File("curl.bin") + " " + server.URL("/big"));
  const double curlSeconds = Seconds(curlStart);
  if (curl.status != 0) return 1;
  const double plain = Ours(server, dir, "");
  const double checked = Ours(server, dir, digest);
  const long grownKilobytes = PeakKilobytes() - restKilobytes;

  const double mb = static_cast<double>(megabytes);
  std::printf("file of %llu MB over loopback HTTPS\n", static_cast<unsigned long long>(megabytes));
  std::printf("  curl -o                    %8.1f MB/s\n", mb / curlSeconds);
  std::printf("  downloader, no checksum    %8.1f MB/s  (%.2fx curl)\n", mb / plain, curlSeconds / plain);
  std::printf("  downloader, SHA-256 check  %8.1f MB/s  (%.2fx curl; validation adds %.2fx of the download time)\n",
              mb / checked, curlSeconds / checked, (checked - plain) / plain);
  std::printf("  peak memory growth         %8.1f MB (server in the same process included)\n", grownKilobytes / 1024.0);
  return 0;
}
