// Version reporting: the program's version metadata, fixed at build time, and the version
// record that the `Version` command prints.
#pragma once

#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/clock/clock.h"
#include "common/errors/error.h"
#include "common/fields/fields.h"
#include "settings/version/build_facts.h"

namespace kestrane::settings::version {

// Four numbers, printed "1.0.927.0".
struct SymanticVersion {
  int Major = 0;
  int Minor = 0;
  int Patch = 0;
  int Build = 0;

  std::string Text() const;
};

constexpr auto FieldTable(const SymanticVersion*) {
  using records::Field;
  return records::Table("SymanticVersion", Field{"Major", "Major", &SymanticVersion::Major},
                        Field{"Minor", "Minor", &SymanticVersion::Minor},
                        Field{"Patch", "Patch", &SymanticVersion::Patch},
                        Field{"Build", "Build", &SymanticVersion::Build});
}

struct FixedFileInfo {
  SymanticVersion FileVersion;
  SymanticVersion ProductVersion;
  std::string FileType;
};

constexpr auto FieldTable(const FixedFileInfo*) {
  using records::Field;
  return records::Table("FixedFileInfo", Field{"FileVersion", "FileVersion", &FixedFileInfo::FileVersion},
                        Field{"ProductVersion", "ProductVersion", &FixedFileInfo::ProductVersion},
                        Field{"FileType", "FileType", &FixedFileInfo::FileType});
}

struct StringFileInfo {
  std::string FileDescription;
  std::string OriginalFilename;
  std::string ProductVersion;
  std::string ProductName;
  std::string LegalCopyright;  // shown only in the command line's help
};

constexpr auto FieldTable(const StringFileInfo*) {
  using records::Field;
  return records::Table("StringFileInfo",
                        Field{"FileDescription", "FileDescription", &StringFileInfo::FileDescription},
                        Field{"OriginalFilename", "OriginalFilename", &StringFileInfo::OriginalFilename},
                        Field{"ProductVersion", "ProductVersion", &StringFileInfo::ProductVersion},
                        Field{"ProductName", "ProductName", &StringFileInfo::ProductName},
                        Field{"LegalCopyright", "LegalCopyright", &StringFileInfo::LegalCopyright});
}

// The program's version metadata.
struct Metadata {
  settings::version::FixedFileInfo FixedFileInfo;
  settings::version::StringFileInfo StringFileInfo;
  clock::Time RunningSince;  // when the metadata was first asked for
  clock::Time CompiledOn;    // the build time
  std::string BuildSHA;      // the source revision built
};

constexpr auto FieldTable(const Metadata*) {
  using records::Field;
  return records::Table("Metadata", Field{"FixedFileInfo", "FixedFileInfo", &Metadata::FixedFileInfo},
                        Field{"StringFileInfo", "StringFileInfo", &Metadata::StringFileInfo},
                        Field{"RunningSince", "RunningSince", &Metadata::RunningSince},
                        Field{"CompiledOn", "CompiledOn", &Metadata::CompiledOn},
                        Field{"BuildSHA", "BuildSHA", &Metadata::BuildSHA});
}

// A time in a version record. Empty is the zero time, "0001-01-01T00:00:00Z" in JSON, which
// lies outside what clock::Time holds. Decoding accepts the zero time and RFC 3339 times whose
// year clock::Time can hold; anything else is a decode error, never an overflow.
struct Timestamp {
  std::optional<clock::Time> time;

  void FormatTo(std::string& out, const FormatSpec& spec) const;
  bool operator==(const Timestamp&) const = default;
};

template <class Json>
Error JsonDecode(const Json& j, Timestamp& out);
template <class Json>
void JsonEncode(Json& j, const Timestamp& value);

// The record that `Version` prints, keys in this order.
struct Version {
  std::string Name;
  std::string FileVersion;
  std::string ProductVersion;
  Timestamp LastModifiedOn;  // always the zero time for this program
  std::string BuildSHA;
  Timestamp CompiledOn;
  Timestamp RunningSince;
};

constexpr auto FieldTable(const Version*) {
  using records::Field;
  return records::Table("Version", Field{"Name", "name", &Version::Name},
                        Field{"FileVersion", "file_version", &Version::FileVersion},
                        Field{"ProductVersion", "product_version", &Version::ProductVersion},
                        Field{"LastModifiedOn", "lastModifiedOn", &Version::LastModifiedOn},
                        Field{"BuildSHA", "build_sha", &Version::BuildSHA},
                        Field{"CompiledOn", "compiled_on", &Version::CompiledOn},
                        Field{"RunningSince", "running_since", &Version::RunningSince});
}

// Builds metadata from build facts: the build time parsed (when it does not parse, the error
// is printed on standard output and the current time used), RunningSince now, then the
// document decoded over the record. Returns the record and the decode error.
std::pair<Metadata, Error> BuildMetadata(const BuildFacts& facts);

// The program's metadata, built from the compiled-in facts (RunningSince is now), and the
// decode result. The command line asks for it once and keeps it for the process.
std::pair<Metadata, Error> GetMetadata();

// The version record of the program that `metadata` describes.
Version CreateVersion(const Metadata& metadata);

// Writes the version record of `metadata` as compact JSON, without a line break, and flushes.
Error WriteVersion(std::ostream& writer, const Metadata& metadata);

}  // namespace kestrane::settings::version
