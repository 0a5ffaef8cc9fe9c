/*
 * Asks another executable for its version by running it with the argument Version and decoding
 * what it prints as a Version record. getExecutableVersionImpl resolves and stats the file, and
 * ExecutableVersion builds a Component from that file information and the reported product
 * version. readApplicationVersion turns any exception from the run into a logged error.
 */
#include "settings/version/reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "common/errors/exception.h"
#include "common/json/json_file.h"
#include "common/log/log.h"
#include "common/os/fd.h"
#include "common/process/run.h"
#include "common/os/error.h"

namespace kestrane::settings::version {
namespace {

// What the reader keeps of a version command's output, and shows of it in an error.
inline constexpr std::size_t kMaxOutput = 1 << 20;
inline constexpr std::size_t kMaxShownOutput = 1024;

// Output of 5000 bytes shows its first 1024 bytes followed by "... (5000 bytes)"; shorter output
// is shown whole.
std::string Shortened(const std::string& output) {
  if (output.size() <= kMaxShownOutput) return output;
  return output.substr(0, kMaxShownOutput) + Sprintf("... (%d bytes)", output.size());
}

Result<Version> runVersionCommand(const std::string& path) {
  const std::string annotation = Sprintf("%s for Application : %s", "InvocationFailed", path);
  process::Command command{.path = path, .args = {"Version"}};
  Result<process::Captured> run =
      process::Run(command, {.timeLimit = kVersionCommandLimit, .maxOutput = kMaxOutput});
  // Two separate failures: the run itself could not be carried out, or it ran and its captured
  // result reports an error.
  if (!run.ok()) return Errorf("%s: %v", annotation, run.error());
  if (Error err = run->Err()) return Errorf("%s: %v", annotation, err);

  Version version;
  // On a decode failure the message carries the output, shortened, instead of the path.
  if (Error err = json::DeserializerJSON{}.ReadString(&version, run->out)) {
    return Errorf("%s for : %s: %v", "DeserializationFailed", Shortened(run->out), err);
  }
  return version;
}

}  // namespace

Result<Version> readApplicationVersion(const std::string& path, const FileInfo&,
                                       std::string_view context) {
  std::string failure;
  try {
    return runVersionCommand(path);
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "unknown failure";
  }
  // The trace is taken here, at the catch, not where the exception was thrown.
  const std::string trace = Sprintf("%+v", errors::New("executableVersion"));
  log::Get().Error(context, "KSExecutableVersionError",
                   "executableVersion recovered for Application : %s, Error : %v, Trace : %s", path,
                   failure, trace);
  return Errorf("%s for Application : %s: %s", "InvocationFailed", path, failure);
}

Component ExecutableVersion(const std::string& path, const FileInfo& info, std::string_view context) {
  Component component;
  component.Name = info.Name;
  component.LastModifiedOn = info.ModTime;
  Result<Version> version = readApplicationVersion(path, info, context);
  // Any failure, whatever its cause, is reduced to the MissingVersionImplementation text; the
  // error itself is not kept.
  component.Version = version.ok() ? version->ProductVersion
                                   : Sprintf("%s for Application : %s", "MissingVersionImplementation", path);
  return component;
}

Result<std::string> getExecutableVersionImpl(std::string_view context, const std::string& path) {
  std::error_code ec;
  std::filesystem::path absolute = std::filesystem::absolute(path, ec);
  if (ec) return os::NewPathError("abs", path, ec.value());
  // Trailing slashes are removed so filename() names the last element: "/opt/app/" would otherwise
  // give an empty Name.
  std::string cleaned = absolute.lexically_normal().string();
  while (cleaned.size() > 1 && cleaned.back() == '/') cleaned.pop_back();

  // O_NONBLOCK keeps the open from waiting on a FIFO; the descriptor serves only fstat and is
  // closed before the command runs.
  os::Fd file(::open(cleaned.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!file.valid()) return os::NewPathError("open", cleaned, errno);
  struct stat st {};
  if (::fstat(file.get(), &st) != 0) return os::NewPathError("stat", cleaned, errno);
  file.Close();

  FileInfo info;
  info.Name = std::filesystem::path(cleaned).filename().string();
  info.ModTime = clock::Time(std::chrono::seconds(st.st_mtim.tv_sec) +
                             std::chrono::nanoseconds(st.st_mtim.tv_nsec));
  info.IsDir = S_ISDIR(st.st_mode);
  // Only the version text is returned; the component's other fields are dropped.
  return ExecutableVersion(cleaned, info, context).Version;
}

}  // namespace kestrane::settings::version
