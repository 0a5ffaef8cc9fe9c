/*
 * Turns the compiled-in build facts into version metadata and derives the record that the Version
 * command writes as JSON. BuildMetadata parses the build time, stamps the start time and decodes
 * the version document. CreateVersion copies selected fields into a Version whose times are
 * Timestamps, and JsonEncode and JsonDecode map an empty Timestamp to and from the zero time text.
 */
#include "settings/version/metadata.h"

#include <cstdio>
#include <ctime>
#include <iostream>

#include "common/records/json.h"

namespace kestrane::settings::version {
namespace {

inline constexpr std::string_view kZeroTime = "0001-01-01T00:00:00Z";

// clock::Time counts nanoseconds in 64 bits: years 1678 to 2261 fit.
inline constexpr int kFirstYear = 1678;
inline constexpr int kLastYear = 2261;

// Parses "Mon, 02 Jan 2006 15:04:05 -0700".
Result<clock::Time> ParseRFC1123Z(std::string_view text) {
  const std::string copy(text);
  std::tm tm{};
  const char* end = ::strptime(copy.c_str(), "%a, %d %b %Y %H:%M:%S %z", &tm);
  if (end == nullptr || *end != '\0')
    return Errorf("parsing time %q as \"Mon, 02 Jan 2006 15:04:05 -0700\": cannot parse", text);
  // timegm reads the fields as UTC and ignores the zone, so the parsed offset is taken off:
  // 05:00:00 +0200 becomes 03:00:00 UTC, 7200 seconds less.
  const long offset = tm.tm_gmtoff;
  const std::time_t seconds = ::timegm(&tm) - offset;
  return clock::Time(std::chrono::seconds(seconds));
}

}  // namespace

std::string SymanticVersion::Text() const { return Sprintf("%d.%d.%d.%d", Major, Minor, Patch, Build); }

void Timestamp::FormatTo(std::string& out, const FormatSpec& spec) const {
  if (time) format_internal::AppendValue(out, *time, spec);
  else out += "0001-01-01 00:00:00 +0000 UTC";
}

template <class Json>
Error JsonDecode(const Json& j, Timestamp& out) {
  if (!j.is_string()) return records::json_internal::TypeError(j, "time", "Timestamp");
  const std::string& text = j.template get_ref<const std::string&>();
  // The zero time is matched as exact text before the range check, since its year 0001 would
  // otherwise be refused.
  if (text == kZeroTime) {
    out.time.reset();
    return nullptr;
  }
  int year = 0;
  // Only the leading year is read here, up to four digits; a year such as 2300 is refused before
  // DecodeTime could overflow the nanosecond count.
  if (std::sscanf(text.c_str(), "%4d-", &year) != 1)
    return Errorf("parsing time %q as RFC 3339: cannot parse", text);
  if (year < kFirstYear || year > kLastYear)
    return Errorf("parsing time %q: year outside %d to %d", text, kFirstYear, kLastYear);
  clock::Time time;
  if (Error err = records::json_internal::DecodeTime(j, time, "Timestamp")) return err;
  out.time = time;
  return nullptr;
}

template <class Json>
void JsonEncode(Json& j, const Timestamp& value) {
  if (!value.time) {
    j = std::string(kZeroTime);
    return;
  }
  records::OrderedJson encoded;
  records::json_internal::EncodeTime(encoded, *value.time);
  j = encoded;
}

// Only these two pairings are instantiated: decoding from nlohmann::json and encoding into
// ordered_json; other Json types do not link.
template Error JsonDecode(const nlohmann::json&, Timestamp&);
template void JsonEncode(nlohmann::ordered_json&, const Timestamp&);

std::pair<Metadata, Error> BuildMetadata(const BuildFacts& facts) {
  Result<clock::Time> compiled = ParseRFC1123Z(facts.time);
  if (!compiled.ok()) std::cout << compiled.error().Text() << std::endl;
  Metadata metadata;
  metadata.RunningSince = clock::Now();
  metadata.BuildSHA = std::string(facts.sha);
  // A build time that fails to parse falls back to the current time, so CompiledOn is not left at
  // its default here.
  metadata.CompiledOn = compiled.ok() ? *compiled : clock::Now();
  Error err = records::DecodeJsonText(facts.document, metadata);
  return {std::move(metadata), err};
}

std::pair<Metadata, Error> GetMetadata() { return BuildMetadata(CompiledInFacts()); }

Version CreateVersion(const Metadata& metadata) {
  Version version;
  version.Name = metadata.StringFileInfo.OriginalFilename;
  version.FileVersion = metadata.FixedFileInfo.FileVersion.Text();
  version.ProductVersion = metadata.StringFileInfo.ProductVersion;
  version.BuildSHA = metadata.BuildSHA;
  // LastModifiedOn is left empty, so it encodes as the zero time.
  version.CompiledOn.time = metadata.CompiledOn;
  version.RunningSince.time = metadata.RunningSince;
  return version;
}

Error WriteVersion(std::ostream& writer, const Metadata& metadata) {
  // Compact output on one line; invalid UTF-8 in any string is replaced rather than thrown on.
  const std::string text =
      records::ToJson(CreateVersion(metadata)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  writer << text;
  writer.flush();
  if (!writer) return Errorf("write version: the output stream failed");
  return nullptr;
}

}  // namespace kestrane::settings::version
