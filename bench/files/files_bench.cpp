// The file utilities as a command, so that hyperfine can time them beside their peers:
//   kestrane-files-bench unzip ARCHIVE DEST | unzip-hashed ARCHIVE DEST | md5 FILE | sha256 FILE
//                        | copy SOURCE DEST
// unzip-hashed also takes the SHA-256 digest of every file as it is written, as a signed
// package's extraction does.
// With KESTRANE_BENCH_RSS set, the peak resident size (KiB) is written to standard error.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "bench/support/tool_main.h"
#include "common/checksum/checksum.h"
#include "files/file_ops.h"
#include "files/unzip.h"
#include "settings/config.h"

namespace {

int Usage() {
  std::fputs("usage: kestrane-files-bench unzip ARCHIVE DEST | unzip-hashed ARCHIVE DEST | md5 FILE | sha256 FILE | "
             "copy SOURCE DEST\n",
             stderr);
  return 2;
}

int Report(const kestrane::Error& error) {
  if (error) std::fprintf(stderr, "%s\n", error.Text().c_str());
  return error ? 1 : 0;
}

// The digest of a file through the checksum service, as a download's validation reads it.
std::string Digest(const kestrane::checksum::Type& type, const char* path) {
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "";
  kestrane::checksum::FdReader reader(fd, path);
  kestrane::Result<std::string> digest = kestrane::checksum::GetService(type)->Calculate(reader);
  close(fd);
  return digest.ok() ? *digest : "";
}

int Run(int argc, char** argv) {
  if (argc < 3) return Usage();
  const std::string mode = argv[1];
  kestrane::files::LocalFileSystem fileSystem;
  if (mode == "unzip" && argc == 4) {
    return Report(
        kestrane::files::Unzip(fileSystem, "bench", argv[2], argv[3], kestrane::settings::kDefaultMaxExtractedSize));
  }
  if (mode == "unzip-hashed" && argc == 4) {
    kestrane::files::ExtractedDigests digests;
    return Report(kestrane::files::Unzip(fileSystem, "bench", argv[2], argv[3],
                                         kestrane::settings::kDefaultMaxExtractedSize, &digests));
  }
  if (mode == "copy" && argc == 4) return Report(kestrane::files::CopyFile("bench", argv[2], argv[3]));
  if ((mode == "md5" || mode == "sha256") && argc == 3) {
    const std::string digest = Digest(mode == "md5" ? kestrane::checksum::kMD5 : kestrane::checksum::kSHA256, argv[2]);
    std::printf("%s  %s\n", digest.c_str(), argv[2]);
    return digest.empty() ? 1 : 0;
  }
  return Usage();
}

}  // namespace

int main(int argc, char** argv) { return kestrane::bench::ToolMain(argc, argv, Run); }
