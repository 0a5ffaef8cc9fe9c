// Directories below a root, opened one element at a time so that no symbolic link inside the
// root can redirect a write out of it.
#pragma once

#include <string>

#include "common/errors/error.h"

namespace kestrane::files {

// The cause given when a path element is a symbolic link: "<path> is a symbolic link; not
// followed".
Error LinkRefused(const std::string& path);

// Opens (and creates, with mode 0777, where missing) directories below an open root directory.
// Every element below the root is opened without following links; the root itself may have
// been reached through links: that is its opener's choice. Not thread-safe.
class DirectoryWalker {
 public:
  // `root` stays the caller's; `root_path` names it in messages.
  DirectoryWalker(int root, std::string root_path) : root_(root), root_path_(std::move(root_path)) {}
  ~DirectoryWalker() { Forget(); }
  DirectoryWalker(const DirectoryWalker&) = delete;
  DirectoryWalker& operator=(const DirectoryWalker&) = delete;

  // A descriptor for the directory at the clean relative path `relative` ("" is the root). The
  // walker owns it; it stays valid until the next call. Errors name the element that failed.
  Result<int> Open(const std::string& relative);

 private:
  static Result<int> OpenElement(int parent, const std::string& element, const std::string& path);
  void Forget();

  int root_;
  std::string root_path_;
  std::string cached_;  // the last directory opened, kept for the entries that follow it
  int cached_fd_ = -1;
};

}  // namespace kestrane::files
