/*
 * Turns os-release text into the two fields of OSRelease. ParseOSRelease walks KEY=VALUE lines,
 * ReadOSReleaseFile feeds it a whole file, and ReadOSRelease tries /etc/os-release and then
 * /usr/lib/os-release.
 */
#include "common/sysinfo/os_release.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>

#include "common/os/error.h"

namespace kestrane::sysinfo {
namespace {

constexpr std::string_view kBlanks = " \t\r";

// Only spaces, tabs and carriage returns are trimmed, so a CRLF line end goes with the blanks; an
// all-blank string gives empty.
std::string_view Trim(std::string_view s) {
  const auto first = s.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return {};
  const auto last = s.find_last_not_of(kBlanks);
  return s.substr(first, last - first + 1);
}

// Removes one pair of surrounding quotes; inside double quotes, "\x" stands for "x".
std::string Unquote(std::string_view value) {
  // Inside single quotes nothing is undone; a value that is a single quote character stays as it
  // is.
  if (value.size() >= 2 && value.front() == '\'' && value.back() == '\'') {
    return std::string(value.substr(1, value.size() - 2));
  }
  if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
    value = value.substr(1, value.size() - 2);
    std::string out;
    out.reserve(value.size());
    for (size_t i = 0; i < value.size(); ++i) {
      // A backslash makes the next character literal, so the quoted text a\"b becomes a"b; a
      // backslash as the very last character is kept.
      if (value[i] == '\\' && i + 1 < value.size()) ++i;
      out += value[i];
    }
    return out;
  }
  return std::string(value);
}

}  // namespace

OSRelease ParseOSRelease(std::string_view text) {
  OSRelease release;
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = Trim(text.substr(0, end));
    // After the last line the rest is emptied, so the loop ends even without a final newline.
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (line.empty() || line.front() == '#') continue;
    const auto eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view key = Trim(line.substr(0, eq));
    const std::string_view value = Trim(line.substr(eq + 1));
    // A later line for the same key overwrites an earlier one; all other keys are ignored.
    if (key == "PRETTY_NAME") release.PrettyName = Unquote(value);
    if (key == "VERSION_ID") release.VersionID = Unquote(value);
  }
  return release;
}

Result<OSRelease> ReadOSReleaseFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return os::NewPathError("open", path, errno);
  std::ostringstream text;
  text << in.rdbuf();
  // A failed open is reported with errno; a read error after opening shows only through the
  // stream's bad bit, so it has no errno text.
  if (in.bad()) return Errorf("read %s: input/output error", path);
  return ParseOSRelease(text.str());
}

Result<OSRelease> ReadOSRelease() {
  Result<OSRelease> release = ReadOSReleaseFile("/etc/os-release");
  // Any failure of the first file, not only its absence, leads to the second.
  if (release.ok()) return release;
  Result<OSRelease> fallback = ReadOSReleaseFile("/usr/lib/os-release");
  if (fallback.ok()) return fallback;
  return release;  // the error for the primary location is the one worth showing
}

}  // namespace kestrane::sysinfo
