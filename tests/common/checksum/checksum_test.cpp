/*
 * Checks the checksum layer against fixed inputs. Type names from text and JSON map onto the four
 * Type constants. Each constant's service hashes in one call or piece by piece with the same
 * digest. Validate and Check give the same verdict and error text for accepted and rejected
 * expected values. A failing reader is reported with its own error appended.
 */
#include "common/checksum/checksum.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <memory>

#include "common/records/json.h"
#include "tests/files/support.h"

namespace kestrane::checksum {
namespace {

// Surrounding whitespace and letter case are ignored, but a differently spelled name such as
// "SHA-256" maps to kNone.
TEST(ChecksumTypeTest, GetTypeTrimsAndIgnoresCase) {
  const std::pair<std::string, Type> cases[] = {
      {" sha256 ", kSHA256}, {"md5", kMD5}, {"Sha1\n", kSHA1}, {"SHA256", kSHA256},
      {"CRC32", kNone},      {"", kNone},   {"SHA-256", kNone}, {"NONE", kNone},
  };
  for (const auto& [name, type] : cases) EXPECT_EQ(GetType(name), type) << name;
}

// `out` starts as kSHA256, so a decode that left it untouched would show up. JSON strings are not
// trimmed (" md5" gives kNone), and non-strings also give kNone with no error.
TEST(ChecksumTypeTest, JsonReadingNeverFails) {
  const std::pair<std::string, Type> cases[] = {
      {R"("sha1")", kSHA1}, {R"("MD5")", kMD5},  {R"("Sha256")", kSHA256}, {"42", kNone},
      {"null", kNone},      {R"(" md5")", kNone}, {R"({"a":1})", kNone},    {R"("NONE")", kNone},
  };
  for (const auto& [text, type] : cases) {
    Type out = kSHA256;
    EXPECT_EQ(JsonDecode(nlohmann::json::parse(text), out).Text(), "") << text;
    EXPECT_EQ(out, type) << text;
  }
}

TEST(ChecksumTypeTest, JsonWritesTheNameAsAString) {
  EXPECT_EQ(records::ToJson(kSHA256).dump(), R"("SHA256")");
  EXPECT_EQ(records::ToJson(kNone).dump(), R"("NONE")");

  Type decoded;
  ASSERT_EQ(records::DecodeJsonText(R"("md5")", decoded).Text(), "");
  EXPECT_EQ(decoded, kMD5);
}

// A Type whose fields do not all match one of the constants gets no service, just as a
// default-constructed Type gets none.
TEST(ChecksumServiceTest, OnlyTheFourTypesHaveAService) {
  EXPECT_NE(GetService(kNone), nullptr);
  EXPECT_NE(GetService(kMD5), nullptr);
  EXPECT_EQ(GetService(Type{}), nullptr);
  EXPECT_EQ(GetService(Type{2, "MD5", "MD5"}), nullptr) << "all three fields must match";
}

TEST(ChecksumServiceTest, KnownDigests) {
  struct Case {
    Type type;
    std::string input, digest;
  };
  const Case cases[] = {
      {kMD5, "", "d41d8cd98f00b204e9800998ecf8427e"},
      {kMD5, "abc", "900150983cd24fb0d6963f7d28e17f72"},
      {kSHA1, "abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {kSHA256, "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {kSHA256, std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
      {kNone, "abc", ""},
  };
  for (const Case& c : cases) {
    StringReader reader(c.input);
    Result<std::string> digest = GetService(c.type)->Calculate(reader);
    ASSERT_TRUE(digest.ok());
    EXPECT_EQ(*digest, c.digest) << c.type.Name;

    // Fed piece by piece, as a download is while it is written.
    std::unique_ptr<Digest> fed = GetService(c.type)->NewDigest();
    if (c.type == kNone) {
      EXPECT_EQ(fed, nullptr);
      continue;
    }
    std::string_view rest = c.input;
    // The piece sizes are 1, then 4096, then the whole input, each cut to what is left. For "abc"
    // that gives "a", then "bc", then an empty piece. For the million bytes it gives 1, then 4096,
    // then 995903.
    for (std::size_t piece : {std::size_t{1}, std::size_t{4096}, rest.size()}) {
      piece = std::min(piece, rest.size());
      ASSERT_FALSE(fed->Update(rest.substr(0, piece)));
      rest.remove_prefix(piece);
    }
    EXPECT_EQ(*fed->Finish(), c.digest) << c.type.Name;
  }
}

// Fails on its first read.
class BrokenReader final : public Reader {
 public:
  Result<std::size_t> Read(std::span<char>) override { return Errorf("read /x: input/output error"); }
};

TEST(ChecksumServiceTest, ValidationRules) {
  // The trace-level capture records the message logged for a mismatched digest.
  testing::LogCapture log{kestrane::log::kTrace};
  const std::string md5 = "900150983CD24FB0D6963F7D28E17F72\n";
  const std::string sha256 = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  struct Case {
    Type type;
    std::string expected;
    bool valid;
    std::string error;
  };
  // Letter case is ignored for every type. Only MD5 expected values are trimmed, and an MD5
  // mismatch reads "Checksum validation failed". A SHA value with whitespace is refused as
  // ErrChecksumInvalid.
  const Case cases[] = {
      {kMD5, md5, true, ""},
      {kMD5, " " + md5 + "\t", true, ""},
      {kMD5, "00", false, "Checksum validation failed"},
      {kSHA256, sha256, true, ""},
      {kSHA256, "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD", true, ""},
      {kSHA256, sha256 + "\n", false, "ErrChecksumInvalid"},
      {kSHA1, "a9993e364706816aba3e25717850c26c9cd0d89d ", false, "ErrChecksumInvalid"},
      {kNone, "anything", true, ""},
  };
  for (const Case& c : cases) {
    StringReader reader("abc");
    Validation got = GetService(c.type)->Validate(reader, c.expected);
    EXPECT_EQ(got.valid, c.valid) << c.type.Name << " " << c.expected;
    EXPECT_EQ(got.error.Text(), c.error) << c.type.Name << " " << c.expected;
    // The same verdict for a digest calculated beforehand.
    StringReader again("abc");
    // kNone's Calculate gives an empty digest, and Check still accepts anything.
    Validation checked = GetService(c.type)->Check(*GetService(c.type)->Calculate(again), c.expected);
    EXPECT_EQ(checked.valid, c.valid) << c.type.Name << " " << c.expected;
    EXPECT_EQ(checked.error.Text(), c.error) << c.type.Name << " " << c.expected;
  }
  // The SHA256 case with a trailing newline logs both the calculated and the expected digest.
  EXPECT_NE(log.Text().find("Invalid CheckSum :- Calculated checksum : " + sha256 +
                            " & downloaded file checksum : " + sha256 + "\n"),
            std::string::npos);

  for (const Type& type : {kMD5, kSHA1, kSHA256}) {
    BrokenReader broken;
    Validation got = GetService(type)->Validate(broken, "00");
    EXPECT_FALSE(got.valid);
    // Every hashing type reports the reader's own error after a fixed prefix.
    EXPECT_EQ(got.error.Text(), "Checksum cannot be Calculated from downloaded component, Err : read /x: input/output error");
  }
  BrokenReader untouched;
  // kNone never reads, so a reader that would fail on its first read still validates.
  EXPECT_TRUE(GetService(kNone)->Validate(untouched, "00").valid) << "NONE never reads";
}

}  // namespace
}  // namespace kestrane::checksum
