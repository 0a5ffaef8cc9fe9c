#include "common/json/json.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <nlohmann/json.hpp>
#include <ostream>

#include "common/errors/exception.h"
#include "common/json/encode.h"
#include "common/json/utf8.h"
#include "common/os/error.h"
#include "common/os/fd.h"
#include "common/records/json.h"

namespace kestrane::json {
namespace {

Error CodedError(std::string_view code, Error inner = nullptr) {
  return errors::New(std::string(code), std::move(inner));
}

Error ReadFailure(std::string_view operation, const std::string& path, int number) {
  std::string_view code = kInvalidFilePathOrUnableToRead;
  if (number == ENOENT) code = kFileNotFound;
  else if (number == EACCES || number == EPERM) code = kFilePermissionDenied;
  return CodedError(code, os::NewPathError(operation, path, number));
}

Error TooLarge(const std::string& path) {
  return CodedError(kInvalidFilePathOrUnableToRead,
                    Errorf("read %s: file is larger than %d bytes", path, kMaxFileSize));
}

Result<std::string> Encode(const nlohmann::ordered_json& value) {
  try {
    return EncodeIndented(value, "   ");
  } catch (const std::exception& e) {
    return CodedError(kFailedToSerialize, Errorf("%s", e.what()));
  }
}

}  // namespace

std::string ReplaceInvalidUTF8(std::string_view text) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    const size_t length = Utf8SequenceLength(text);
    if (length == 0) {
      out += kReplacement;
      text.remove_prefix(1);
      continue;
    }
    out.append(text.substr(0, length));
    text.remove_prefix(length);
  }
  return out;
}

namespace json_internal {

Result<std::string> ReadFileBytes(const std::string& path) {
  // O_NONBLOCK: opening a named pipe without a writer must not hang the run. It changes
  // nothing for the regular files that are read.
  os::Fd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!file.valid()) return ReadFailure("open", path, errno);
  ::fcntl(file.get(), F_SETFL, ::fcntl(file.get(), F_GETFL) & ~O_NONBLOCK);
  struct stat info {};
  if (::fstat(file.get(), &info) != 0) return ReadFailure("stat", path, errno);
  // A pipe or a socket would keep the reader waiting on whoever is at the other end.
  if (S_ISFIFO(info.st_mode) || S_ISSOCK(info.st_mode)) {
    return CodedError(kInvalidFilePathOrUnableToRead, Errorf("read %s: not a regular file", path));
  }
  if (S_ISREG(info.st_mode) && static_cast<std::uint64_t>(info.st_size) > kMaxFileSize) return TooLarge(path);

  // The size from fstat is only a hint (files in /proc report 0, a file may grow while it is
  // read): read until the end, and stop at the cap.
  std::string bytes;
  if (S_ISREG(info.st_mode)) bytes.reserve(static_cast<size_t>(info.st_size));
  char buffer[16384];
  for (;;) {
    const ssize_t n = ::read(file.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return ReadFailure("read", path, errno);
    }
    if (n == 0) break;
    if (bytes.size() + static_cast<size_t>(n) > kMaxFileSize) return TooLarge(path);
    bytes.append(buffer, static_cast<size_t>(n));
  }
  return bytes;
}

Error ParseStream(std::string_view bytes, nlohmann::json& out, bool hideText) {
  const size_t start = bytes.find_first_not_of(" \t\r\n");
  if (start == std::string_view::npos || bytes[start] == ']' || bytes[start] == '}')
    return CodedError(kInvalidStream);
  const std::string repaired = ReplaceInvalidUTF8(bytes.substr(start));
  Result<nlohmann::json> parsed = records::ParseFirstValue(repaired, {.hideText = hideText});
  if (!parsed.ok()) return DeserializeFailure(parsed.error());
  out = std::move(*parsed);
  return nullptr;
}

Error DeserializeFailure(Error cause) { return CodedError(kFailedToDeserialize, std::move(cause)); }

}  // namespace json_internal

Error SerializerJSON::Write(std::ostream& writer, const nlohmann::ordered_json& value) const {
  Result<std::string> bytes = Encode(value);
  if (!bytes.ok()) return bytes.error();
  try {
    writer.write(bytes->data(), static_cast<std::streamsize>(bytes->size()));
  } catch (const std::exception& e) {
    return CodedError(kFailedToSerialize, Errorf("%s", e.what()));
  }
  if (!writer) return CodedError(kFailedToSerialize, Errorf("write: the stream failed"));
  return nullptr;
}

Error SerializerJSON::WriteFile(const std::string& path, const nlohmann::ordered_json& value) const {
  if (path.empty()) return CodedError(kEmptyFilePath);
  // Encoded before the file is opened, so that a failure does not leave it truncated.
  Result<std::string> bytes = Encode(value);
  if (!bytes.ok()) return bytes.error();
  os::Fd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!file.valid()) return CodedError(kFileCreateError, os::NewPathError("open", path, errno));
  if (Error err = file.WriteAll(*bytes, path)) return CodedError(kFailedToSerialize, err);
  if (Error err = file.CloseChecked(path)) return CodedError(kFailedToSerialize, err);
  return nullptr;
}

Result<std::string> SerializerJSON::WriteByteStream(const nlohmann::ordered_json& value) const {
  // The whole output is built in memory in one piece, so there is no separate flush to fail.
  return Encode(value);
}

std::pair<errors::Category, errors::SubCategory> DetermineJsonDeserializeErrors(const Error& error) {
  const std::string text = error.Text();
  if (text == kFilePermissionDenied) return {errors::Category::kFileSystem, errors::SubCategory::kAccessDenied};
  if (text == kFileNotFound) return {errors::Category::kFileSystem, errors::SubCategory::kFileNotFound};
  return {errors::Category::kInternal, errors::SubCategory::kOperational};
}

}  // namespace kestrane::json
