/*
 * Split cuts one fuzz input into a fixed number of views at kSeparator. ScratchFolder makes a
 * private temporary folder on first call and keeps it in a function-local static, so it is made
 * once and removed when that static is destroyed at exit. WriteScratchFile replaces whole files
 * there.
 */
#include "tests/fuzz/fuzz_input.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace kestrane::fuzz {

std::vector<std::string_view> Split(const std::uint8_t* data, std::size_t size, std::size_t count) {
  std::string_view rest = Text(data, size);
  std::vector<std::string_view> parts;
  // Stops one cut short of count so the last part keeps the rest; count 2 on "a\n@@@@\nb\n@@@@\nc"
  // gives "a" and "b\n@@@@\nc".
  while (parts.size() + 1 < count) {
    const std::size_t cut = rest.find(kSeparator);
    if (cut == std::string_view::npos) break;
    parts.push_back(rest.substr(0, cut));
    rest.remove_prefix(cut + kSeparator.size());
  }
  parts.push_back(rest);
  // Pads with empty views when there were fewer cuts, so callers may index up to count - 1 without
  // checking.
  parts.resize(count);
  return parts;
}

namespace {

struct Scratch {
  Scratch() {
    const char* tmp = std::getenv("TMPDIR");
    const std::string base = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : (tmp != nullptr ? tmp : "/tmp");
    std::string pattern = base + "/kestrane-fuzz-XXXXXX";
    // mkdtemp fills in the trailing XXXXXX in place, so pattern ends up holding the path of the
    // folder it made.
    if (mkdtemp(pattern.data()) == nullptr) {
      std::perror("mkdtemp");
      std::abort();
    }
    path = pattern;
  }
  ~Scratch() {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
  std::string path;
};

}  // namespace

const std::string& ScratchFolder() {
  static const Scratch scratch;
  return scratch.path;
}

void WriteScratchFile(const std::string& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out.close();
  // Checked after close so that a failed final flush also aborts.
  if (!out) {
    std::perror(path.c_str());
    std::abort();
  }
}

}  // namespace kestrane::fuzz
