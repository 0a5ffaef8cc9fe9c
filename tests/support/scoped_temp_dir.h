// A fresh folder for one test, removed with everything in it at the end.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace kestrane::testing {

class ScopedTempDir {
 public:
  // `parent` empty: /tmp.
  explicit ScopedTempDir(const std::string& parent = "");
  ~ScopedTempDir();
  ScopedTempDir(const ScopedTempDir&) = delete;
  ScopedTempDir& operator=(const ScopedTempDir&) = delete;

  const std::filesystem::path& Path() const { return path_; }
  // `name` inside the folder, as a string.
  std::string File(std::string_view name) const;
  std::string operator/(std::string_view name) const { return File(name); }

 private:
  std::filesystem::path path_;
};

}  // namespace kestrane::testing
