// Checksum types, the mapping of free-form type names to them, and one service per type that
// calculates or validates a digest over a byte stream.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "common/errors/error.h"
#include "common/fields/fields.h"

namespace kestrane::checksum {

// A checksum type. The four types below are the whole set; two types are the same only when
// all three fields are equal, so a zero-filled Type is none of them.
struct Type {
  int order = 0;
  std::string Name;
  std::string value;  // the JSON form: the name in double quotes

  bool operator==(const Type&) const = default;
};

constexpr auto FieldTable(const Type*) {
  using records::Field;
  return records::Table("Type", Field{"order", "order", &Type::order}, Field{"Name", "Name", &Type::Name},
                        Field{"value", "value", &Type::value});
}

inline const Type kNone{1, "NONE", "\"NONE\""};
inline const Type kMD5{2, "MD5", "\"MD5\""};
inline const Type kSHA1{3, "SHA1", "\"SHA1\""};
inline const Type kSHA256{4, "SHA256", "\"SHA256\""};

// The type for a free-form name: trimmed, upper-cased, then "MD5", "SHA1" or "SHA256"; any
// other name, the empty one included, gives kNone.
Type GetType(std::string_view name);

// Whether `name`, trimmed and upper-cased, names one of the four types, "NONE" included.
bool IsKnownTypeName(std::string_view name);

// JSON form: a type is written as its `value`. Reading compares the raw token, trimmed and
// upper-cased, with the quoted names; anything else (another name, a number, null) is kNone.
// Reading never fails.
Error JsonDecode(const nlohmann::json& j, Type& out);
void JsonEncode(nlohmann::ordered_json& j, const Type& type);

// The error text of a type that has no service.
inline constexpr std::string_view kErrUnsupportedChecksumType = "ErrUnsupportedChecksumType";

// The classified error of a checksum asked for with the type `typeName`, for which there is no
// validator.
Error NoValidatorError(std::string_view typeName);

// A byte stream read to its end. Read fills the front of `buffer` and returns how many bytes it
// wrote; 0 means the end of the stream.
class Reader {
 public:
  virtual ~Reader() = default;
  virtual Result<std::size_t> Read(std::span<char> buffer) = 0;
};

// Reads an open file descriptor from its current offset; the descriptor stays the caller's.
class FdReader final : public Reader {
 public:
  FdReader(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  Result<std::size_t> Read(std::span<char> buffer) override;

 private:
  int fd_;
  std::string path_;  // for error messages
};

// Reads a text held in memory; the text must outlive the reader.
class StringReader final : public Reader {
 public:
  explicit StringReader(std::string_view text) : text_(text) {}
  Result<std::size_t> Read(std::span<char> buffer) override;

 private:
  std::string_view text_;
};

// The error of a digest that could not be calculated: "Checksum cannot be Calculated from
// downloaded component, Err : <cause>".
Error CalculationError(const Error& cause);

// The outcome of a validation: valid with no error, or not valid with the reason.
struct Validation {
  bool valid = false;
  Error error;
};

// A digest fed piece by piece, for bytes that pass by only once (a download as it is written).
// Not safe for concurrent use.
class Digest {
 public:
  virtual ~Digest() = default;
  // Adds `bytes` to what the digest covers.
  virtual Error Update(std::string_view bytes) = 0;
  // The lower-case hexadecimal digest of everything added; nothing may be added after.
  virtual Result<std::string> Finish() = 0;
};

// Calculates and validates one type of checksum. Services are stateless and may be shared
// between threads.
class Service {
 public:
  virtual ~Service() = default;
  // The lower-case hexadecimal digest of everything `stream` yields, or the read error.
  virtual Result<std::string> Calculate(Reader& stream) const = 0;
  // Whether the digest of `stream` matches `expected` under the type's comparison rule.
  virtual Validation Validate(Reader& stream, std::string_view expected) const = 0;
  // A digest of this type to feed; none for a type that calculates nothing (NONE).
  virtual std::unique_ptr<Digest> NewDigest() const = 0;
  // Whether the digest `calculated` matches `expected`: Validate's verdict once the digest
  // of the stream is known.
  virtual Validation Check(std::string_view calculated, std::string_view expected) const = 0;
};

// The service for `type`, or null when the type is none of the four.
const Service* GetService(const Type& type);

}  // namespace kestrane::checksum
