#include "common/json/json.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <nlohmann/json.hpp>
#include <ostream>
#include <system_error>

#include "common/errors/exception.h"
#include "common/records/json.h"

namespace kestrane::json {
namespace {

Error CodedError(std::string_view code, Error inner = nullptr) {
  return errors::New(std::string(code), std::move(inner));
}

// The error as the operating system words it: "open /etc/x.json: No such file or directory".
Error SystemError(std::string_view operation, const std::string& path, int number) {
  return Errorf("%s %s: %s", operation, path, std::generic_category().message(number));
}

Error ReadFailure(std::string_view operation, const std::string& path, int number) {
  std::string_view code = kInvalidFilePathOrUnableToRead;
  if (number == ENOENT) code = kFileNotFound;
  else if (number == EACCES || number == EPERM) code = kFilePermissionDenied;
  return CodedError(code, SystemError(operation, path, number));
}

Error TooLarge(const std::string& path) {
  return CodedError(kInvalidFilePathOrUnableToRead,
                    Errorf("read %s: file is larger than %d bytes", path, kMaxFileSize));
}

class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;

  int get() const { return fd_; }
  // Closes now and reports the result; the destructor then does nothing.
  int Close() {
    const int result = ::close(fd_);
    fd_ = -1;
    return result;
  }

 private:
  int fd_;
};

// JSON allows these characters unescaped; they are escaped so that the output can be embedded
// in HTML and JavaScript unchanged. Outside strings the encoder emits none of them, so every
// occurrence is inside a string.
size_t NextToEscape(const std::string& text, size_t from) {
  for (; from < text.size(); ++from) {
    const char c = text[from];
    if (c == '<' || c == '>' || c == '&' || c == '\xE2') return from;
  }
  return std::string::npos;
}

void EscapeForEmbedding(std::string& text) {
  size_t at = NextToEscape(text, 0);
  if (at == std::string::npos) return;  // the common case: nothing to escape, no copy
  std::string out;
  out.reserve(text.size() + 64);
  size_t done = 0;
  for (; at != std::string::npos; at = NextToEscape(text, at)) {
    out.append(text, done, at - done);
    const char c = text[at];
    if (c == '<') out += "\\u003c";
    else if (c == '>') out += "\\u003e";
    else if (c == '&') out += "\\u0026";
    else if (text.compare(at, 3, "\xE2\x80\xA8") == 0) out += "\\u2028";
    else if (text.compare(at, 3, "\xE2\x80\xA9") == 0) out += "\\u2029";
    else {
      out += c;  // another character that starts with the same byte
      done = ++at;
      continue;
    }
    at += c == '\xE2' ? 3 : 1;
    done = at;
  }
  out.append(text, done, std::string::npos);
  text = std::move(out);
}

Result<std::string> Encode(const nlohmann::ordered_json& value) {
  std::string text;
  try {
    text = value.dump(3, ' ', /*ensure_ascii=*/false, nlohmann::ordered_json::error_handler_t::replace);
  } catch (const std::exception& e) {
    return CodedError(kFailedToSerialize, Errorf("%s", e.what()));
  }
  EscapeForEmbedding(text);
  text += '\n';
  return text;
}

Error WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Errorf("%s", std::generic_category().message(errno));
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return nullptr;
}

}  // namespace

namespace json_internal {

Result<std::string> ReadFileBytes(const std::string& path) {
  FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.get() < 0) return ReadFailure("open", path, errno);
  struct stat info {};
  if (::fstat(file.get(), &info) != 0) return ReadFailure("stat", path, errno);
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

Error ParseStream(std::string_view bytes, nlohmann::json& out) {
  const size_t start = bytes.find_first_not_of(" \t\r\n");
  if (start == std::string_view::npos || bytes[start] == ']' || bytes[start] == '}')
    return CodedError(kInvalidStream);
  Result<nlohmann::json> parsed = records::ParseFirstValue(bytes.substr(start));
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
  FileDescriptor file(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (file.get() < 0) return CodedError(kFileCreateError, SystemError("open", path, errno));
  if (Error err = WriteAll(file.get(), *bytes))
    return CodedError(kFailedToSerialize, Errorf("write %s: %v", path, err));
  if (file.Close() != 0) return CodedError(kFailedToSerialize, SystemError("close", path, errno));
  return nullptr;
}

Result<std::string> SerializerJSON::WriteByteStream(const nlohmann::ordered_json& value) const {
  // The whole output is built in memory in one piece, so there is no separate flush to fail.
  return Encode(value);
}

errors::CodePair DetermineJsonDeserializeErrors(const Error& error) {
  const std::string text = error.Text();
  if (text == kFilePermissionDenied) return {"FileSystem", "AccessDenied"};
  if (text == kFileNotFound) return {"FileSystem", "FileNotFound"};
  return {"Internal", "Operational"};
}

}  // namespace kestrane::json
