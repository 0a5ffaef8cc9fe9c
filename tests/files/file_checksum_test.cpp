/*
 * Tests digest checks of files. FileChecksum and FileSize give an MD5 and a size, or "" and 0 with
 * a log line when the file cannot be read. ValidateFileChecksum compares an expected digest under
 * a named type and returns a verdict together with an error. An ExtractedDigests record can supply
 * the SHA-256 digest while the file's stat still matches. The fixture writes one fixed
 * 1,234,567-byte file, and the coreutils tools give the reference digests.
 */
#include "files/file_checksum.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>

#include "tests/files/support.h"

namespace kestrane::files {
namespace {

using testing::LogCapture;
using testing::TempDir;
using testing::WriteFile;

// The first word that `tool` prints for `path`.
std::string ToolDigest(const std::string& tool, const std::string& path) {
  // The path is quoted for the shell. The tool prints the digest, a space, then the name.
  std::FILE* pipe = ::popen((tool + " '" + path + "'").c_str(), "r");
  if (pipe == nullptr) return "";
  char buffer[256] = {};
  const std::size_t got = std::fread(buffer, 1, sizeof buffer - 1, pipe);
  ::pclose(pipe);
  const std::string out(buffer, got);
  // Keeps the text before the first space, or everything if there is none.
  return out.substr(0, out.find(' '));
}

class FileChecksumTest : public ::testing::Test {
 protected:
  // Fills a file whose bytes depend on their index, so it is not uniform, with a size that is not
  // a round number; its mode is 0640.
  FileChecksumTest() {
    std::string bytes(1'234'567, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 2654435761u) >> 13);
    WriteFile(file_, bytes);
    ::chmod(file_.c_str(), 0640);
  }

  LogCapture log_{kestrane::log::kTrace};
  TempDir tmp_;
  std::string file_ = tmp_ / "package.bin";
  std::string missing_ = tmp_ / "missing.bin";
};

TEST_F(FileChecksumTest, AgreesWithTheCoreutilsTools) {
  const std::string md5 = ToolDigest("md5sum", file_);
  const std::string sha1 = ToolDigest("sha1sum", file_);
  const std::string sha256 = ToolDigest("sha256sum", file_);
  ASSERT_EQ(md5.size(), 32u);

  EXPECT_EQ(FileChecksum("tx", file_), md5);
  EXPECT_EQ(FileSize("tx", file_), 1'234'567);

  struct Case {
    std::string expected, type;
    bool valid;
  };
  // Types are trimmed and compared ignoring case, and an empty type means MD5. An unknown type
  // such as CRC32 passes without any comparison. A trailing newline on the SHA-256 digest fails,
  // and so does a digest of the wrong type.
  const Case cases[] = {
      {md5, "MD5", true},       {md5, "", true},          {md5 + "\r\n", "md5", true},
      {sha1, "SHA1", true},     {sha256, " sha256 ", true}, {sha256 + "\n", "SHA256", false},
      {sha1, "SHA256", false},  {"bogus", "CRC32", true},
  };
  for (const Case& c : cases) {
    checksum::Validation got = ValidateFileChecksum(file_, c.expected, c.type);
    EXPECT_EQ(got.valid, c.valid) << c.type << " " << c.expected;
    EXPECT_EQ(got.error.ok(), c.valid) << got.error.Text();
  }
  // The text given for a digest that does not match.
  EXPECT_EQ(ValidateFileChecksum(file_, sha256 + "\n", "SHA256").error.Text(),
            "Download | ChecksumValidationFailed | KSChecksumValidationError : Checksum cannot be verified or "
            "Failed to download the checksum with Error : ErrChecksumInvalid");
}

// A SHA-256 digest that the extraction recorded stands in for reading the file, with the same
// verdicts and texts, while the file stays as written; other types always read the file.
TEST_F(FileChecksumTest, AnExtractedDigestStandsInForTheFileWhileItStays) {
  // Reference digests computed before the stat is recorded.
  const std::string sha256 = ToolDigest("sha256sum", file_);
  const std::string md5 = ToolDigest("md5sum", file_);
  struct stat written {};
  ASSERT_EQ(::stat(file_.c_str(), &written), 0);
  ExtractedDigests extracted;
  const std::string recorded(64, 'a');  // not the file's: shows which one was compared
  // Stores a digest for the file together with its stat, which is later used to tell whether the
  // file has changed.
  extracted.Record(file_, recorded, written);

  // The recorded digest, not the file's real one, decides a SHA256 check.
  EXPECT_TRUE(ValidateFileChecksum(file_, recorded, "SHA256", &extracted).valid);
  // Type matching ignores case here too. The real digest now fails, with the same text as a
  // mismatch found by reading.
  const checksum::Validation mismatch = ValidateFileChecksum(file_, sha256, "sha256", &extracted);
  EXPECT_FALSE(mismatch.valid);
  EXPECT_EQ(mismatch.error.Text(), ValidateFileChecksum(file_, recorded, "SHA256").error.Text());
  // MD5 ignores the record and reads the file.
  EXPECT_TRUE(ValidateFileChecksum(file_, md5, "MD5", &extracted).valid);
  EXPECT_TRUE(ValidateFileChecksum(file_, sha256, "SHA256").valid);

  // Once the file is written again, it is read again.
  WriteFile(file_, "changed");
  // The file was rewritten, so the record is ignored: the recorded digest fails and the new real
  // digest passes.
  EXPECT_FALSE(ValidateFileChecksum(file_, recorded, "SHA256", &extracted).valid);
  EXPECT_TRUE(ValidateFileChecksum(file_, ToolDigest("sha256sum", file_), "SHA256", &extracted).valid);
}

TEST_F(FileChecksumTest, MissingFiles) {
  EXPECT_TRUE(ValidateFileChecksum(missing_, "", "SHA256").valid) << "no expected checksum, nothing is read";
  checksum::Validation got = ValidateFileChecksum(missing_, "00", "MD5");
  EXPECT_FALSE(got.valid);
  EXPECT_EQ(got.error.Text(),
            "FileSystem | FileNotFound | KSChecksumValidationError : UnableToReadFile : Error Occurred while reading "
            "the file : " + missing_ + " & Error : open " + missing_ + ": no such file or directory");

  // Unreadable input gives "" and 0, with the reasons only in the log.
  EXPECT_EQ(FileChecksum("tx", missing_), "");
  EXPECT_EQ(FileSize("tx", missing_), 0);
  const std::string text = log_.Text();
  EXPECT_NE(text.find("ErrReadingFile ::  FileSystem | FileNotFound | KSChecksumValidationError : UnableToReadFile"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("ErrFileInfo ::  Size cannot be calculated due to Error : stat " + missing_), std::string::npos)
      << text;
}

// Run without privileges, because root would read a mode-0 file anyway; tmp_ is opened to 0755 so
// the child can reach the file.
TEST_F(FileChecksumTest, UnreadableFiles) {
  ::chmod(tmp_.Path().c_str(), 0755);
  ::chmod(file_.c_str(), 0);
  std::string text;
  // The validation error and FileChecksum's empty result are joined with "|", so the parent sees
  // both.
  const int code = testing::RunUnprivileged(
      [&](std::string& report) {
        report = ValidateFileChecksum(file_, "00", "SHA256").error.Text() + "|" + FileChecksum("tx", file_);
        return 0;
      },
      &text);
  ASSERT_EQ(code, 0);
  EXPECT_EQ(text, "FileSystem | FileNotFound | KSChecksumValidationError : UnableToReadFile : Error Occurred while "
                  "reading the file : " + file_ + " & Error : open " + file_ + ": permission denied|");

  // A folder opens but cannot be read: the calculation fails.
  EXPECT_EQ(FileChecksum("tx", tmp_.Path().string()), "");
  EXPECT_NE(log_.Text().find("ErrChecksumCalculate ::  Download | ChecksumValidationFailed | KSChecksumValidationError "
                             ": Checksum cannot be calculated or Failed to download the checksum with Error : read "),
            std::string::npos)
      << log_.Text();
}

// A FIFO is refused as not a regular file, so the test does not hang waiting for a writer.
TEST_F(FileChecksumTest, NamedPipeIsRefusedWithoutWaitingForAWriter) {
  const std::string fifo = tmp_ / "pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // The FIFO fails as a not-regular-file error.
  const checksum::Validation got = ValidateFileChecksum(fifo, "00", "MD5");
  EXPECT_FALSE(got.valid);
  EXPECT_NE(got.error.Text().find("open " + fifo + ": not a regular file"), std::string::npos) << got.error.Text();
  EXPECT_EQ(FileChecksum("tx", fifo), "");
}

}  // namespace
}  // namespace kestrane::files
