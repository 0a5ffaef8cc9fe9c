/*
 * Opens a package for kestrane-pack. PackageDir::Open reads a folder where it is, or extracts an
 * archive into a TempFolder that the PackageDir keeps alive through a shared pointer, and in
 * either case requires a regular manifest.json at the root. TempFolder::Make creates a unique
 * folder with mkdtemp, and the destructor deletes the whole tree. ResolvesInside compares fully
 * resolved paths, so a link inside the package cannot bring in a file from elsewhere.
 */
#include "pack/package.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>

#include "common/os/tree.h"
#include "files/path.h"
#include "files/unzip.h"
#include "settings/config.h"

namespace kestrane::pack {

Result<std::unique_ptr<TempFolder>> TempFolder::Make(const std::string& prefix) {
  const char* tmp = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset. For example, with no TMPDIR and the prefix "pack-read" the
  // pattern is "/tmp/pack-read.XXXXXX", and mkdtemp replaces the Xs in place inside `pattern`.
  std::string pattern = files::JoinPath(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp", prefix + ".XXXXXX");
  if (::mkdtemp(pattern.data()) == nullptr) {
    return Errorf("cannot make a temporary folder %s: %s", pattern, std::generic_category().message(errno));
  }
  return std::unique_ptr<TempFolder>(new TempFolder(pattern));
}

// Removal errors are dropped, because a destructor has no way to report them.
TempFolder::~TempFolder() { os::RemoveTree(path_).Ignore(); }

Result<PackageDir> PackageDir::Open(const std::string& source) {
  struct stat st;
  if (::stat(source.c_str(), &st) != 0) {
    return Errorf("%s: %s", source, std::generic_category().message(errno));
  }
  PackageDir package;
  // stat follows links, so a link to a folder is read in place, like a folder.
  if (S_ISDIR(st.st_mode)) {
    package.dir_ = source;
  } else {
    Result<std::unique_ptr<TempFolder>> folder = TempFolder::Make("pack-read");
    if (!folder.ok()) return folder.error();
    package.extracted_ = std::move(*folder);
    package.dir_ = files::JoinPath(package.extracted_->Path(), "package");
    files::LocalFileSystem fileSystem;
    if (Error err = files::Unzip(fileSystem, "kestrane-pack", source, package.dir_, settings::kDefaultMaxExtractedSize)) {
      return Errorf("%s is not a readable package archive: %v", source, err);
    }
  }
  struct stat manifest;
  // A directory or other non-regular file named manifest.json is refused here as well as a missing
  // one.
  if (::stat(package.Manifest().c_str(), &manifest) != 0 || !S_ISREG(manifest.st_mode)) {
    return Errorf("%s has no %s at its root", source, kManifestFile);
  }
  return package;
}

bool ResolvesInside(const std::string& dir, const std::string& path) {
  std::error_code ec;
  const std::filesystem::path root = std::filesystem::canonical(dir, ec);
  // canonical fails on a path that does not exist, so a missing folder or file gives false rather
  // than an error.
  if (ec) return false;
  const std::filesystem::path target = std::filesystem::canonical(path, ec);
  return !ec && files::IsWithin(root.string(), target.string());
}

std::string PackageDir::Manifest() const { return files::JoinPath(dir_, kManifestFile); }

}  // namespace kestrane::pack
