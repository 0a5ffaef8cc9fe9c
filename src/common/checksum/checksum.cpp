/*
 * Implements the checksum types and services: OpenSSL EVP digests written as lower-case hex, a
 * comparison rule for each type, and the mapping of names and JSON tokens to the four types.
 * GetService hands out one static service per type. DigestService::Calculate pulls the Reader
 * through an EvpDigest in 256 KiB chunks, and Validate passes the resulting hex to the subclass's
 * Check. NONE calculates an empty digest and accepts any expected value.
 */
#include "common/checksum/checksum.h"

#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cctype>
#include <cstring>
#include <memory>
#include <vector>

#include "common/log/log.h"
#include "common/records/json.h"
#include "common/text/text.h"
#include "common/os/error.h"

namespace kestrane::checksum {
namespace {

constexpr std::size_t kReadChunk = 256 * 1024;

std::string Upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// A digest over an OpenSSL message-digest algorithm.
class EvpDigest final : public Digest {
 public:
  // A failed allocation or init leaves context_ empty; Update and Finish then return an error
  // instead of calling OpenSSL on an unusable context.
  explicit EvpDigest(const EVP_MD* algorithm) : context_(EVP_MD_CTX_new(), EVP_MD_CTX_free) {
    if (!context_ || EVP_DigestInit_ex(context_.get(), algorithm, nullptr) != 1) context_.reset();
  }

  Error Update(std::string_view bytes) override {
    if (!context_) return Errorf("cannot initialise the digest");
    if (EVP_DigestUpdate(context_.get(), bytes.data(), bytes.size()) != 1) return Errorf("cannot update the digest");
    return nullptr;
  }

  Result<std::string> Finish() override {
    if (!context_) return Errorf("cannot initialise the digest");
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(context_.get(), digest, &length) != 1) return Errorf("cannot finish the digest");
    static constexpr char kHex[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(length * 2);
    for (unsigned int i = 0; i < length; ++i) {
      // Each byte becomes two hex digits, high nibble first: byte 0xA5 gives "a5", so the 32 bytes
      // of a SHA-256 digest give 64 characters.
      hex += kHex[digest[i] >> 4];
      hex += kHex[digest[i] & 0x0f];
    }
    return hex;
  }

 private:
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context_;
};

// A service whose digest OpenSSL calculates; the types differ in how they compare.
class DigestService : public Service {
 public:
  explicit DigestService(const EVP_MD* (*algorithm)()) : algorithm_(algorithm) {}

  Result<std::string> Calculate(Reader& stream) const override {
    EvpDigest digest(algorithm_());
    std::vector<char> buffer(kReadChunk);
    for (;;) {
      // Reads until a read returns zero bytes; a read error ends the calculation with that error
      // unwrapped, and Validate is the one that wraps it.
      Result<std::size_t> got = stream.Read(buffer);
      if (!got.ok()) return got.error();
      if (*got == 0) break;
      if (Error err = digest.Update(std::string_view(buffer.data(), *got))) return err;
    }
    return digest.Finish();
  }

  Validation Validate(Reader& stream, std::string_view expected) const override {
    Result<std::string> calculated = Calculate(stream);
    // A stream that cannot be read is reported as not valid, with the cause wrapped by
    // CalculationError, and never as a mismatch.
    if (!calculated.ok()) return {false, CalculationError(calculated.error())};
    return Check(*calculated, expected);
  }

  std::unique_ptr<Digest> NewDigest() const override { return std::make_unique<EvpDigest>(algorithm_()); }

 private:
  const EVP_MD* (*algorithm_)();
};

// MD5 forgives white space around the expected digest (side files often end in a line break).
class MD5Service final : public DigestService {
 public:
  MD5Service() : DigestService(EVP_md5) {}

  Validation Check(std::string_view calculated, std::string_view expected) const override {
    // Example: calculated "ab12" and expected " AB12\n" match once both are trimmed and
    // upper-cased.
    if (Upper(text::TrimSpace(calculated)) == Upper(text::TrimSpace(expected))) return {true, nullptr};
    return {false, Errorf("Checksum validation failed")};
  }
};

// The SHA types compare exactly, apart from letter case.
class SHAService final : public DigestService {
 public:
  explicit SHAService(const EVP_MD* (*algorithm)()) : DigestService(algorithm) {}

  Validation Check(std::string_view calculated, std::string_view expected) const override {
    // No trimming here: an expected value that ends in a line break fails, unlike with MD5.
    if (Upper(calculated) == Upper(expected)) return {true, nullptr};
    log::Get().Trace("", "Invalid CheckSum :- Calculated checksum : %s & downloaded file checksum : %s", calculated,
                     expected);
    return {false, Errorf("ErrChecksumInvalid")};
  }
};

// NONE hashes nothing: Calculate returns an empty string without reading the stream, and every
// check passes.
class NoneService final : public Service {
 public:
  Result<std::string> Calculate(Reader&) const override { return std::string(); }
  Validation Validate(Reader&, std::string_view) const override { return {true, nullptr}; }
  std::unique_ptr<Digest> NewDigest() const override { return nullptr; }
  Validation Check(std::string_view, std::string_view) const override { return {true, nullptr}; }
};

}  // namespace

Error CalculationError(const Error& cause) {
  return Errorf("Checksum cannot be Calculated from downloaded component, Err : %v", cause);
}

Type GetType(std::string_view name) {
  const std::string upper = Upper(text::TrimSpace(name));
  for (const Type* type : {&kMD5, &kSHA1, &kSHA256}) {
    if (upper == type->Name) return *type;
  }
  return kNone;
}

bool IsKnownTypeName(std::string_view name) {
  const std::string upper = Upper(text::TrimSpace(name));
  // Unlike GetType, this counts "NONE" as known, so a caller can tell an explicit NONE from an
  // unknown name, which GetType also maps to kNone.
  for (const Type* type : {&kNone, &kMD5, &kSHA1, &kSHA256}) {
    if (upper == type->Name) return true;
  }
  return false;
}

Error NoValidatorError(std::string_view typeName) {
  return errors::Categorized(errors::Category::kInternal, errors::SubCategory::kOperational,
                             "KSChecksumValidationError",
                             "%s | %s | %s : Error Occurred because No Validator for CheckSum Type : %s is defined Err : %+v",
                             typeName, NewError(std::string(kErrUnsupportedChecksumType)));
}

Error JsonDecode(const nlohmann::json& j, Type& out) {
  std::string raw;
  try {
    // Dumps the token as JSON text, so a string keeps its quotes and is compared with `value`:
    // "\"sha256\"" upper-cases to "\"SHA256\"" and matches kSHA256.
    raw = j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  } catch (...) {
    raw.clear();
  }
  const std::string token = Upper(text::TrimSpace(raw));
  out = kNone;
  for (const Type* type : {&kMD5, &kSHA1, &kSHA256}) {
    // A bare name without quotes, a number or null matches nothing, so out stays kNone and no
    // error is returned.
    if (token == type->value) out = *type;
  }
  return nullptr;
}

void JsonEncode(nlohmann::ordered_json& j, const Type& type) {
  // `value` holds the JSON text itself; a zero-filled type has none and is written as null.
  Result<records::Json> parsed = records::ParseFirstValue(type.value);
  j = parsed.ok() ? nlohmann::ordered_json(*parsed) : nlohmann::ordered_json();
}

Result<std::size_t> FdReader::Read(std::span<char> buffer) {
  for (;;) {
    const ssize_t got = ::read(fd_, buffer.data(), buffer.size());
    if (got >= 0) return static_cast<std::size_t>(got);
    // A read interrupted by a signal is retried; any other failure becomes a path error that names
    // the file.
    if (errno != EINTR) {
      return os::NewPathError("read", path_, errno);
    }
  }
}

Result<std::size_t> StringReader::Read(std::span<char> buffer) {
  // Hands out the next min(buffer size, remaining) bytes and drops them from the view; once the
  // view is empty it returns 0, the end of the stream.
  const std::size_t n = std::min(buffer.size(), text_.size());
  std::memcpy(buffer.data(), text_.data(), n);
  text_.remove_prefix(n);
  return n;
}

const Service* GetService(const Type& type) {
  // The function-local statics are built once in a thread-safe way and shared by every caller,
  // which relies on the services being stateless.
  static const MD5Service md5;
  static const SHAService sha1(EVP_sha1);
  static const SHAService sha256(EVP_sha256);
  static const NoneService none;
  if (type == kMD5) return &md5;
  if (type == kSHA1) return &sha1;
  if (type == kSHA256) return &sha256;
  if (type == kNone) return &none;
  return nullptr;
}

}  // namespace kestrane::checksum
