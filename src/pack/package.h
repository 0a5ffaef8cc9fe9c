// A package as kestrane-pack reads it: a folder being written, or an archive, which is
// extracted the way the installer extracts it into a private folder that goes at the end.
#pragma once

#include <memory>
#include <string>

#include "common/errors/error.h"

namespace kestrane::pack {

// The file at the root of every package that says what the package does.
inline constexpr const char* kManifestFile = "manifest.json";

// A fresh folder below $TMPDIR (or /tmp), removed with everything in it when this goes. Its
// name stays clear of the folder names the installer looks for in its own path.
class TempFolder {
 public:
  // `prefix` starts the folder's name: "pack-try" gives /tmp/pack-try.XXXXXX.
  static Result<std::unique_ptr<TempFolder>> Make(const std::string& prefix);
  ~TempFolder();
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  const std::string& Path() const { return path_; }

 private:
  explicit TempFolder(std::string path) : path_(std::move(path)) {}
  std::string path_;
};

// Whether the file at `path`, inside the package folder `dir`, stays inside it once every link
// on the way is followed: a package carries only its own files, never what a link points to
// elsewhere. False when either cannot be resolved.
bool ResolvesInside(const std::string& dir, const std::string& path);

// The package directory of a folder or an archive.
class PackageDir {
 public:
  // A folder is read where it is; anything else is taken for a zip archive and extracted with
  // the installer's own extraction (which refuses truncated archives and entries that lead out
  // of the folder). Fails when the source is missing, cannot be extracted, or has no
  // "manifest.json" at its root.
  static Result<PackageDir> Open(const std::string& source);

  // The folder that holds "manifest.json".
  const std::string& Dir() const { return dir_; }
  std::string Manifest() const;

 private:
  std::string dir_;
  std::shared_ptr<TempFolder> extracted_;  // set when the source was an archive
};

}  // namespace kestrane::pack
