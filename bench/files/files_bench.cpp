// The file utilities as a command, so that hyperfine can time them beside their peers:
//   kestrane-files-bench unzip ARCHIVE DEST | md5 FILE | sha256 FILE | copy SOURCE DEST
// With KESTRANE_BENCH_RSS set, the peak resident size (KiB) is written to standard error.
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "common/checksum/checksum.h"
#include "common/log/log.h"
#include "files/file_checksum.h"
#include "files/file_ops.h"
#include "files/unzip.h"

namespace {

int Usage() {
  std::fputs("usage: kestrane-files-bench unzip ARCHIVE DEST | md5 FILE | sha256 FILE | copy SOURCE DEST\n", stderr);
  return 2;
}

int Report(const kestrane::Error& error) {
  if (error) std::fprintf(stderr, "%s\n", error.Text().c_str());
  return error ? 1 : 0;
}

int Run(int argc, char** argv) {
  if (argc < 3) return Usage();
  const std::string mode = argv[1];
  if (mode == "unzip" && argc == 4) return Report(kestrane::files::Unzip("bench", argv[2], argv[3]));
  if (mode == "copy" && argc == 4) return Report(kestrane::files::CopyFile("bench", argv[2], argv[3]));
  if ((mode == "md5" || mode == "sha256") && argc == 3) {
    const std::string digest = mode == "md5" ? kestrane::files::fileChecksum("bench", argv[2]) : [&] {
      // The same path a download's validation takes, with the digest kept.
      FILE* file = std::fopen(argv[2], "rb");
      if (file == nullptr) return std::string();
      kestrane::checksum::FdReader reader(fileno(file), argv[2]);
      auto result = kestrane::checksum::GetService(kestrane::checksum::kSHA256)->Calculate(reader);
      std::fclose(file);
      return result.ok() ? *result : std::string();
    }();
    std::printf("%s  %s\n", digest.c_str(), argv[2]);
    return digest.empty() ? 1 : 0;
  }
  return Usage();
}

}  // namespace

int main(int argc, char** argv) {
  kestrane::log::Config quiet;
  quiet.Destination = kestrane::log::kDiscard;
  kestrane::log::Update(quiet).second.Ignore();
  const int code = Run(argc, argv);
  if (std::getenv("KESTRANE_BENCH_RSS") != nullptr) {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    std::fprintf(stderr, "peak-rss-kib %ld\n", usage.ru_maxrss);
  }
  return code;
}
