/*
 * Tests Unzip on the local file system and on a wrapper that reports little free space, with
 * archives made by ZipBuilder, by the zip command, or by patching bytes of a built archive. The
 * cases cover permission bits, entry order, digests recorded while writing, space and size limits
 * checked before any entry, names or links leading out of the destination, damaged archives and
 * zip64. Failures are compared as full text in the form "categories |error name : message;error
 * cause". Archives are written into the fixture's temporary folder and extracted into its package
 * folder, which most tests leave for Unzip to create.
 */
#include "files/unzip.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "common/checksum/checksum.h"
#include "common/os/space.h"
#include "tests/files/support.h"
#include "tests/files/zip_builder.h"
#include "tests/support/program_config.h"

namespace kestrane::files {
namespace {

namespace fs = std::filesystem;
using testing::LoadProgramConfig;
using testing::LogCapture;
using testing::ModeOf;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;
using testing::ZipBuilder;

// Extracts on `fileSystem` within `limit` (files::Unzip).
Error Extract(FileSystem& fileSystem, const std::string& archive, const std::string& destination,
              std::int64_t limit = settings::kDefaultMaxExtractedSize) {
  return Unzip(fileSystem, "tx", archive, destination, limit);
}

// Extracts on the local file system within `limit`.
Error Extract(const std::string& archive, const std::string& destination,
              std::int64_t limit = settings::kDefaultMaxExtractedSize) {
  LocalFileSystem local;
  return Extract(local, archive, destination, limit);
}

// The same seed always gives the same bytes, so a failure repeats; each char takes the low byte of
// a 32-bit draw, which leaves the data practically incompressible.
std::string RandomBytes(std::size_t size, unsigned seed) {
  std::mt19937 generator(seed);
  std::string out(size, '\0');
  for (char& c : out) c = static_cast<char>(generator());
  return out;
}

// Every path below `root`, relative to it, for comparing a tree before and after.
std::vector<std::string> Listing(const std::string& root) {
  std::vector<std::string> out;
  // The iterator does not follow directory links by default, so nothing beyond a link is listed;
  // sorting makes two listings comparable.
  for (const auto& entry : fs::recursive_directory_iterator(root)) out.push_back(fs::relative(entry.path(), root));
  std::sort(out.begin(), out.end());
  return out;
}

class UnzipTest : public ::testing::Test {
 protected:
  void SetUp() override { ::umask(022); }

  std::string Archive(const ZipBuilder& builder, const std::string& name = "package.zip") {
    const std::string path = tmp_ / name;
    EXPECT_TRUE(builder.Write(path));
    return path;
  }

  LogCapture log_{kestrane::log::kTrace};
  TempDir tmp_;
  // Initialised after tmp_ because members are initialised in declaration order; the folder itself
  // is not created here.
  std::string dest_ = tmp_ / "package";
  LocalFileSystem local_;
};

// The local file system, with `free` bytes free.
class SmallDisk : public FileSystemWrapper {
 public:
  using FileSystemWrapper::FileSystemWrapper;
  // Only FreeSpace is overridden: its argument is ignored and the set value is returned.
  Result<std::uint64_t> FreeSpace(int) override { return free; }

  std::uint64_t free = 0;
};

TEST(PackageDirectoryTest, IsTheArchivePathWithoutItsExtension) {
  struct Case {
    const char* path;
    const char* dir;
    const char* ext;
  };
  // Only the part after the last dot of the last component is the extension, so "/dl.d/pkg" gets
  // none and "pkg.v2.zip" loses only ".zip".
  for (const Case& c : {Case{"/var/dl/agent-update-1.2.zip", "/var/dl/agent-update-1.2", ".zip"},
                        Case{"/dl/pkg.v2.zip", "/dl/pkg.v2", ".zip"},
                        Case{"/dl/pkg", "/dl/pkg", ""},
                        Case{"/dl.d/pkg", "/dl.d/pkg", ""},
                        Case{"pkg.zip", "pkg", ".zip"},
                        Case{"", "", ""}}) {
    const PackageDirectory package = packageDirectoryOf(c.path);
    EXPECT_EQ(package.dir, c.dir) << c.path;
    EXPECT_EQ(package.ext, c.ext) << c.path;
  }
}

TEST_F(UnzipTest, ExtractsWhatTheZipToolPacked) {
  const std::string tree = tmp_ / "tree";
  WriteFile(tree + "/bin/install.sh", "#!/bin/sh\nexit 0\n");
  ::chmod((tree + "/bin/install.sh").c_str(), 0755);
  WriteFile(tree + "/config/agent.json", "{\"a\": 1}\n");
  ::chmod((tree + "/config/agent.json").c_str(), 0640);
  WriteFile(tree + "/manifest.json", std::string(200000, 'm'));
  fs::create_directories(tree + "/empty");
  const std::string archive = tmp_ / "cli.zip";
  // Needs the zip command on the PATH; its headers, modes and folder entries are what real
  // packages carry.
  ASSERT_EQ(std::system(("cd " + tree + " && zip -q -r " + archive + " .").c_str()), 0);

  ASSERT_EQ(Extract(archive, dest_).Text(), "");

  // Equal relative listings show that every file and folder, the empty one included, was
  // recreated.
  EXPECT_EQ(Listing(dest_), Listing(tree));
  EXPECT_EQ(ReadFile(dest_ + "/manifest.json"), ReadFile(tree + "/manifest.json"));
  EXPECT_EQ(ModeOf(dest_ + "/bin/install.sh"), 0755);
  EXPECT_EQ(ModeOf(dest_ + "/config/agent.json"), 0640);
  EXPECT_TRUE(fs::is_directory(dest_ + "/empty"));
}

TEST_F(UnzipTest, StoredAndDeflatedEntriesAndAFileBeforeItsDirectory) {
  const std::string big = RandomBytes(3 << 20, 7);  // larger than any copy buffer
  const std::string text(100000, 'x');
  // first.txt comes before the entries for its own folders, so Unzip must create a file's missing
  // parents itself rather than wait for directory entries.
  const std::string archive = Archive(ZipBuilder()
                                          .File("sub/deep/first.txt", "first", 0600)
                                          .Directory("sub/")
                                          .File("stored.bin", big, 0644, false)
                                          .File("deflated.txt", text, 0644, true)
                                          .Directory("sub/empty/"));

  ASSERT_EQ(Extract(archive, dest_).Text(), "");

  EXPECT_EQ(ReadFile(dest_ + "/sub/deep/first.txt"), "first");
  EXPECT_EQ(ModeOf(dest_ + "/sub/deep/first.txt"), 0600);
  EXPECT_EQ(ReadFile(dest_ + "/stored.bin"), big);
  EXPECT_EQ(ReadFile(dest_ + "/deflated.txt"), text);
  EXPECT_TRUE(fs::is_directory(dest_ + "/sub/empty"));
}

std::string Sha256(const std::string& bytes) {
  checksum::StringReader reader(bytes);
  return *checksum::GetService(checksum::kSHA256)->Calculate(reader);
}

// Asked for digests, the extraction hashes each file as it writes it; a digest stands for its
// file only while the file is the one written.
TEST_F(UnzipTest, DigestsOfTheFilesAsWrittenHoldWhileTheFilesStay) {
  const std::string big = RandomBytes(3 << 20, 11);  // many pieces of the copy buffer
  const std::string text(100000, 'x');
  // twice.txt is written twice, so its digest must be that of "second"; the dir/ entry exists so
  // that a lookup through dir/.. can reach sub.
  const std::string archive = Archive(ZipBuilder()
                                          .File("stored.bin", big, 0644, false)
                                          .File("sub/deflated.txt", text, 0644, true)
                                          .File("empty", "", 0644)
                                          .File("twice.txt", "first")
                                          .Directory("dir/")
                                          .File("twice.txt", "second"));
  ExtractedDigests digests;

  ASSERT_EQ(Unzip(local_, "tx", archive, dest_, settings::kDefaultMaxExtractedSize, &digests).Text(), "");

  EXPECT_EQ(ReadFile(dest_ + "/stored.bin"), big);
  EXPECT_EQ(digests.Find(dest_ + "/stored.bin"), Sha256(big));
  EXPECT_EQ(digests.Find(dest_ + "/dir/../sub/deflated.txt"), Sha256(text));
  EXPECT_EQ(digests.Find(dest_ + "/empty"), Sha256(""));
  EXPECT_EQ(digests.Find(dest_ + "/twice.txt"), Sha256("second"));
  // Folders, and files the extraction never wrote, have no digest.
  EXPECT_EQ(digests.Find(dest_ + "/dir"), std::nullopt);
  EXPECT_EQ(digests.Find(dest_ + "/manifest.json"), std::nullopt);

  // Changed afterwards, replaced, made a link or removed: no digest, the file must be read.
  std::ofstream(dest_ + "/stored.bin", std::ios::app) << "more";
  const std::string replacement = tmp_ / "replacement";
  WriteFile(replacement, text);
  fs::rename(replacement, dest_ + "/sub/deflated.txt");
  fs::remove(dest_ + "/empty");
  fs::create_symlink(dest_ + "/twice.txt", dest_ + "/empty");
  fs::remove(dest_ + "/twice.txt");
  WriteFile(dest_ + "/twice.txt", "second");
  // Even files rewritten with their original bytes lose their digests: Find answers only for the
  // very file the extraction wrote.
  for (const char* name : {"stored.bin", "sub/deflated.txt", "empty", "twice.txt"}) {
    EXPECT_EQ(digests.Find(dest_ + "/" + name), std::nullopt) << name;
  }
}

TEST_F(UnzipTest, PermissionBitsFollowTheArchivingSystem) {
  const std::string archive = tmp_ / "modes.zip";
  ASSERT_TRUE(ZipBuilder()
                  .File("run", "x", 0750)
                  .File("plain", "x", 0)
                  .File("setgid", "x", 02755)
                  .File("setuid", "x", 04711)
                  .File("mac", "x", 0)
                  .Write(archive));
  {
    int code = 0;
    // Indexes follow the order given to ZipBuilder, so 1 is "plain" and 4 is "mac".
    zip_t* zip = zip_open(archive.c_str(), 0, &code);
    ASSERT_NE(zip, nullptr);
    // A Windows archiver records a read-only attribute instead of a mode.
    zip_file_set_external_attributes(zip, 1, 0, ZIP_OPSYS_DOS, 0x01);
    // The archivers of macOS record Unix modes as well.
    zip_file_set_external_attributes(zip, 4, 0, ZIP_OPSYS_OS_X, (S_IFREG | 0755u) << 16);
    ASSERT_EQ(zip_close(zip), 0);
  }

  ASSERT_EQ(Extract(archive, dest_).Text(), "");

  EXPECT_EQ(ModeOf(dest_ + "/run"), 0750);
  // The DOS read-only attribute becomes 0444: read for everyone, write for no one.
  EXPECT_EQ(ModeOf(dest_ + "/plain"), 0444);
  // The program runs as root: set-user-ID and set-group-ID bits are dropped, the rest stays.
  EXPECT_EQ(ModeOf(dest_ + "/setgid"), 0755);
  EXPECT_EQ(ModeOf(dest_ + "/setuid"), 0711);
  // The macOS entry's Unix mode, held in the high 16 bits of its attributes, is applied as on
  // Unix.
  EXPECT_EQ(ModeOf(dest_ + "/mac"), 0755);
}

// A destination that cleans to "." has no "./" in the joined entry names.
TEST_F(UnzipTest, IntoTheWorkingDirectory) {
  const std::string archive = Archive(ZipBuilder().File("abc.txt", "abc").File("sub/de.txt", "de"));
  const std::string previous = fs::current_path();
  fs::create_directories(dest_ + "/x");
  fs::current_path(dest_);

  const Error dot = Extract(archive, ".");
  // Both "." and "x/.." lead to the working directory.
  const Error climbing = Extract(archive, "x/..");
  // Restored before any assertion, because a failed ASSERT returns early and would leave later
  // tests in the wrong directory.
  fs::current_path(previous);

  ASSERT_EQ(dot.Text(), "");
  ASSERT_EQ(climbing.Text(), "");
  EXPECT_EQ(ReadFile(dest_ + "/abc.txt"), "abc");
  EXPECT_EQ(ReadFile(dest_ + "/sub/de.txt"), "de");
  EXPECT_FALSE(fs::exists(dest_ + "/c.txt"));
  // c.txt and b/de.txt are the entry names missing their first two characters, the length of "./",
  // so their absence shows the names are joined whole.
  EXPECT_FALSE(fs::exists(dest_ + "/b/de.txt"));
}

// A small archive can declare gigabytes: what the entries declare must fit in the free space
// with the reserve kept, or nothing is written.
TEST_F(UnzipTest, AnArchiveLargerThanTheFreeSpaceIsRefusedBeforeAnyEntry) {
  const std::string archive = Archive(ZipBuilder().File("a.txt", "12345").File("b.txt", std::string(100000, 'b')));
  fs::create_directories(dest_);
  SmallDisk disk(local_);
  // The entries declare 5 + 100000 = 100005 bytes; free is one byte short of that plus the
  // reserve, so raising it by one makes the need fit exactly.
  disk.free = os::kSpaceReserve + 100004;

  EXPECT_EQ(Extract(disk, archive, dest_).Text(),
            Sprintf("FileSystem | Diskfull |KSUnzipError : the archive needs 100005 bytes in %s;error only %d bytes "
                    "are free, and %d must stay free",
                    dest_, disk.free, os::kSpaceReserve));
  // The refusal comes before any entry is written, so the destination stays empty.
  EXPECT_TRUE(fs::is_empty(dest_));

  disk.free += 1;
  EXPECT_EQ(Extract(disk, archive, dest_).Text(), "");
  EXPECT_EQ(ReadFile(dest_ + "/a.txt"), "12345");
}

// What the entries declare is also held to the configured limit, whatever the free space.
TEST_F(UnzipTest, AnArchiveDeclaringMoreThanTheConfiguredLimitIsRefused) {
  // Two 600-byte entries declare 1200 bytes: a limit of 1199 refuses them and 1200 lets them
  // through, so the limit is inclusive.
  const std::string archive = Archive(ZipBuilder().File("a.txt", std::string(600, 'a')).File("b.txt", std::string(600, 'b')));
  fs::create_directories(dest_);
  // The limit comes through the program's configuration loader, which also exercises the
  // MaxExtractedSizeInBytes key.
  EXPECT_EQ(Extract(archive, dest_, LoadProgramConfig(tmp_ / "cfg.json", R"({"MaxExtractedSizeInBytes": 1199})")
                                        .MaxExtractedSizeInBytes)
                .Text(),
            "FileSystem | Diskfull |KSUnzipError : the archive needs 1200 bytes in " + dest_ +
                ";error more than the 1199 bytes a package may hold");
  EXPECT_TRUE(fs::is_empty(dest_));

  EXPECT_EQ(Extract(archive, dest_, 1200).Text(), "");
}

// Entries that share the archive's bytes (the "overlapping files" zip bomb, here its simplest
// form: two entries of one local header) are refused before anything is written.
TEST_F(UnzipTest, EntriesThatShareBytesOfTheArchiveAreRefused) {
  const std::string archive =
      Archive(ZipBuilder().File("a.txt", std::string(1000, 'a'), 0644, false).File("b.txt", std::string(1000, 'b'), 0644, false));
  std::string bytes = ReadFile(archive);
  const std::size_t second = bytes.find("PK\x01\x02", bytes.find("PK\x01\x02") + 1);
  ASSERT_NE(second, std::string::npos);
  // Offset 42 of a central directory header holds the local header's offset; zero points at the
  // archive's first local header, that of a.txt.
  bytes.replace(second + 42, 4, std::string(4, '\0'));  // its local header is the first one's
  WriteFile(archive, bytes);
  fs::create_directories(dest_);

  EXPECT_EQ(Extract(archive, dest_).Text(),
            "FileSystem | FileNotFound |KSUnzipError : failed to open zip file " + archive +
                ";error open " + archive + ": the entries \"a.txt\" and \"b.txt\" share bytes of the archive");
  EXPECT_TRUE(fs::is_empty(dest_));
}

// The same-named file is truncated and replaced, "new" being shorter than the old text, and
// unrelated files stay.
TEST_F(UnzipTest, OverwritesFilesOfTheSameNameAndLeavesOthers) {
  WriteFile(dest_ + "/a.txt", "old contents that are longer");
  WriteFile(dest_ + "/keep.txt", "kept");
  const std::string archive = Archive(ZipBuilder().File("a.txt", "new"));

  ASSERT_EQ(Extract(archive, dest_).Text(), "");

  EXPECT_EQ(ReadFile(dest_ + "/a.txt"), "new");
  EXPECT_EQ(ReadFile(dest_ + "/keep.txt"), "kept");
}

TEST_F(UnzipTest, FailuresBeforeAnyEntry) {
  const std::string archive = Archive(ZipBuilder().File("a.txt", "a"));
  const std::string orphan = tmp_ / "missing/parent/package";
  // Unzip creates the destination folder but not its missing parents.
  EXPECT_EQ(Extract(archive, orphan).Text(),
            "FileSystem | Diskfull |KSCreateDirError : failed to create the directory " + orphan +
                ";error mkdir " + orphan + ": no such file or directory");

  const std::string missing = tmp_ / "nothing.zip";
  EXPECT_EQ(Extract(missing, dest_).Text(), "FileSystem | FileNotFound |KSUnzipError : failed to open zip file " +
                                                    missing + ";error open " + missing + ": no such file or directory");
  // A named pipe would block the extraction for ever: only a regular file is an archive.
  const std::string pipe = tmp_ / "pipe.zip";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  EXPECT_EQ(Extract(pipe, dest_).Text(), "FileSystem | FileNotFound |KSUnzipError : failed to open zip file " +
                                                 pipe + ";error open " + pipe + ": not a regular file");
  // Neither failed open leaves dest_ behind.
  EXPECT_FALSE(fs::exists(dest_));
}

struct HostileName {
  std::string name;
};

class ZipSlipTest : public UnzipTest, public ::testing::WithParamInterface<HostileName> {};

TEST_P(ZipSlipTest, EntryLeavingTheDestinationIsRefused) {
  fs::create_directories(dest_);
  // good.txt comes before the hostile entry and after.txt after it: extraction stops at the
  // hostile entry and keeps only what it had already written.
  const std::string archive = Archive(ZipBuilder().File("good.txt", "good").File(GetParam().name, "evil").File("after.txt", "x"));
  // The listing covers the whole temporary folder, so a file written beside the destination would
  // show up too.
  const auto before = Listing(tmp_.Path().string());

  const std::string text = Extract(archive, dest_).Text();

  EXPECT_EQ(text, "FileSystem | AccessDenied |KSUnzipError : illegal file path " + GetParam().name +
                      ";error the entry leads outside the destination " + dest_);
  std::vector<std::string> expected = before;
  expected.push_back("package/good.txt");
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(Listing(tmp_.Path().string()), expected) << "only the entry before the hostile one is written";
}

// The names cover a leading "..", climbing out of a subfolder, a sibling whose name begins with
// the destination's name "package", a deep climb, a rooted climb, a bare ".." and the empty name.
INSTANTIATE_TEST_SUITE_P(Names, ZipSlipTest,
                         ::testing::Values(HostileName{"../evil.txt"}, HostileName{"a/../../evil.txt"},
                                           HostileName{"./../package-sibling/evil.txt"},
                                           HostileName{"sub/../../../../../../etc/evil.txt"},
                                           HostileName{"/../evil.txt"}, HostileName{".."}, HostileName{""}));

TEST_F(UnzipTest, AbsoluteNamesLandInsideTheDestination) {
  const std::string outside = tmp_ / "outside/evil.txt";
  const std::string archive = Archive(ZipBuilder().File(outside, "evil"));

  ASSERT_EQ(Extract(archive, dest_).Text(), "");

  EXPECT_FALSE(fs::exists(outside));
  // The whole absolute name is joined under the destination, not used as it stands.
  EXPECT_EQ(ReadFile(dest_ + outside), "evil");
}

// Links already in the destination are refused whether they are reached as a parent folder, as the
// file to write, or as a parent of a directory entry.
TEST_F(UnzipTest, LinksInTheDestinationAreNeverFollowed) {
  const std::string outside = tmp_ / "outside";
  WriteFile(outside + "/victim.txt", "precious");
  fs::create_directories(dest_);
  fs::create_directory_symlink(outside, dest_ + "/dirlink");
  fs::create_symlink(outside + "/victim.txt", dest_ + "/filelink");

  const std::string through_dir = Extract(Archive(ZipBuilder().File("dirlink/evil.txt", "evil")), dest_).Text();
  EXPECT_EQ(through_dir, "FileSystem | Diskfull |KSCreateDirError : failed to create the directory " + dest_ +
                             "/dirlink;error " + dest_ + "/dirlink is a symbolic link; not followed");
  const std::string onto_file = Extract(Archive(ZipBuilder().File("filelink", "evil")), dest_).Text();
  EXPECT_EQ(onto_file, "FileSystem | FileNotFound |KSCreateDirError : failed to create the file " + dest_ +
                           "/filelink;error " + dest_ + "/filelink is a symbolic link; not followed");
  const std::string dir_entry = Extract(Archive(ZipBuilder().Directory("dirlink/new/")), dest_).Text();
  EXPECT_NE(dir_entry.find("is a symbolic link; not followed"), std::string::npos) << dir_entry;

  EXPECT_EQ(Listing(outside), std::vector<std::string>{"victim.txt"});
  EXPECT_EQ(ReadFile(outside + "/victim.txt"), "precious");
}

TEST_F(UnzipTest, LinkEntriesBecomePlainFiles) {
  const std::string outside = tmp_ / "outside";
  fs::create_directories(outside);
  // The link entry ln is extracted as a regular file holding its target's text, which then blocks
  // ln/evil.txt, since its parent cannot be a folder.
  const std::string archive = Archive(ZipBuilder().Symlink("ln", outside).File("ln/evil.txt", "evil"));

  const std::string text = Extract(archive, dest_).Text();

  EXPECT_TRUE(text.starts_with("FileSystem | Diskfull |KSCreateDirError : failed to create the directory " + dest_ + "/ln;"))
      << text;
  EXPECT_FALSE(fs::is_symlink(dest_ + "/ln"));
  EXPECT_EQ(ReadFile(dest_ + "/ln"), outside);
  EXPECT_TRUE(fs::is_empty(outside));
}

// Byte offset of the first occurrence of `needle` in the file, or npos.
std::size_t Find(const std::string& path, const std::string& needle, bool last = false) {
  const std::string bytes = ReadFile(path);
  return last ? bytes.rfind(needle) : bytes.find(needle);
}

// Overwrites bytes in place without changing the file's length; in and out together keep the
// truncation that out alone would do from happening.
void Patch(const std::string& path, std::size_t offset, const std::string& bytes) {
  std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
  file.seekp(static_cast<std::streamoff>(offset));
  file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

TEST_F(UnzipTest, DamagedArchivesFailCleanly) {
  const std::string content = "0123456789abcdef" + std::string(5000, 'z');
  const ZipBuilder builder = ZipBuilder().File("first.txt", "first", 0644, false).File("data.txt", content, 0644, false);

  const std::string truncated = Archive(builder, "truncated.zip");
  // Halving the file cuts off the central directory, which sits at the end of a zip archive, so
  // opening fails.
  fs::resize_file(truncated, fs::file_size(truncated) / 2);
  EXPECT_TRUE(Extract(truncated, dest_).Text().starts_with(
      "FileSystem | FileNotFound |KSUnzipError : failed to open zip file " + truncated + ";error "));

  const std::string corrupt = Archive(builder, "corrupt.zip");
  const std::size_t central = Find(corrupt, "PK\x01\x02");
  ASSERT_NE(central, std::string::npos);
  Patch(corrupt, central, "XXXX");
  EXPECT_TRUE(Extract(corrupt, dest_).Text().starts_with(
      "FileSystem | FileNotFound |KSUnzipError : failed to open zip file " + corrupt + ";error "));

  // A stored entry whose bytes were changed after its CRC was recorded.
  const std::string bad_crc = Archive(builder, "crc.zip");
  // The entry is stored uncompressed, so its bytes appear verbatim; changing one makes the CRC
  // check fail while data.txt is copied, after first.txt is already written.
  const std::size_t data = Find(bad_crc, "0123456789abcdef");
  ASSERT_NE(data, std::string::npos);
  Patch(bad_crc, data, "X");
  const std::string text = Extract(bad_crc, dest_).Text();
  EXPECT_TRUE(text.starts_with("FileSystem | Diskfull |KSFileCopyError : Error copying read " + dest_ + "/data.txt: "))
      << text;
  EXPECT_EQ(ReadFile(dest_ + "/first.txt"), "first");
  EXPECT_FALSE(fs::exists(dest_ + "/data.txt")) << "the damaged entry's partial file is not left behind";
}

// The free-space check trusts the declared sizes, so an entry that inflates past its own is
// cut off, whatever its headers claim.
TEST_F(UnzipTest, AnEntryThatInflatesPastItsDeclaredSizeIsStopped) {
  // The 4 MiB of "a" compress to very little, and the headers are then patched to declare only
  // 1000 bytes.
  const std::string bomb = Archive(ZipBuilder().File("small.txt", "small").File("bomb.bin", std::string(4 << 20, 'a')),
                                   "bomb.zip");
  // The size after inflating, in the entry's local header and in the central directory.
  const std::size_t local = Find(bomb, "bomb.bin") - 30;                 // the name follows 30 bytes of header
  const std::size_t central = Find(bomb, "bomb.bin", /*last=*/true) - 46;  // and 46 in the directory
  ASSERT_EQ(Find(bomb, "PK\x03\x04", /*last=*/true), local);
  // bomb.bin is the last entry in both the local headers and the central directory, which confirms
  // the offsets derived from its name.
  ASSERT_EQ(Find(bomb, "PK\x01\x02", /*last=*/true), central);
  const std::string declared("\xe8\x03\x00\x00", 4);  // 1000
  // Offset 22 of a local header and offset 24 of a central directory header hold the little-endian
  // uncompressed size.
  Patch(bomb, local + 22, declared);
  Patch(bomb, central + 24, declared);

  // The cut must happen both with and without digests, and no digest may remain for the cut entry.
  for (const bool hashing : {false, true}) {
    ExtractedDigests digests;
    const std::string text =
        Unzip(local_, "tx", bomb, dest_, settings::kDefaultMaxExtractedSize, hashing ? &digests : nullptr).Text();
    EXPECT_NE(text.find("read " + dest_ + "/bomb.bin: the entry inflates past its declared size of 1000 bytes"),
              std::string::npos)
        << text;
    EXPECT_EQ(ReadFile(dest_ + "/small.txt"), "small");
    EXPECT_FALSE(fs::exists(dest_ + "/bomb.bin")) << "the cut entry is not left behind";
    EXPECT_EQ(digests.Find(dest_ + "/bomb.bin"), std::nullopt);
  }
}

// A file entry onto an existing folder fails at open with EISDIR; a path under a regular file
// fails at mkdir with ENOTDIR.
TEST_F(UnzipTest, EntriesThatCannotBeOpenedOrCreated) {
  fs::create_directories(dest_ + "/taken");
  const std::string onto_directory = Extract(Archive(ZipBuilder().File("taken", "x")), dest_).Text();
  EXPECT_EQ(onto_directory, "FileSystem | FileNotFound |KSCreateDirError : failed to create the file " + dest_ +
                                "/taken;error open " + dest_ + "/taken: is a directory");

  WriteFile(dest_ + "/plain", "x");
  const std::string under_file = Extract(Archive(ZipBuilder().File("plain/x", "x")), dest_).Text();
  EXPECT_EQ(under_file, "FileSystem | Diskfull |KSCreateDirError : failed to create the directory " + dest_ +
                            "/plain;error mkdir " + dest_ + "/plain: not a directory");

  // An entry with an unsupported compression method cannot be opened.
  const std::string archive = Archive(ZipBuilder().File("odd.bin", "odd"), "odd.zip");
  const std::size_t header = Find(archive, "PK\x01\x02");
  // Offset 10 of a central directory header is the compression method.
  Patch(archive, header + 10, std::string("\x61\x00", 2));  // method 97 (WavPack) in the central directory
  const std::string odd = Extract(archive, dest_).Text();
  // The message names the entry by its name in the archive, not by its destination path.
  EXPECT_TRUE(odd.starts_with("FileSystem | FileNotFound |KSFileOpenError : failed to open the file odd.bin;error "))
      << odd;
}

TEST(Zip64Test, ArchiveWithMoreEntriesThanTheClassicFormatHolds) {
  LogCapture log{kestrane::log::kTrace};
  // Memory-backed when the machine has it: the test is about the format, not the disk.
  TempDir tmp(fs::is_directory("/dev/shm") ? "/dev/shm" : "");
  // More than 65535, the most a classic end-of-central-directory record can count, so the builder
  // must write a zip64 record, whose "PK\x06\x06" signature is checked below.
  constexpr int kEntries = 65600;
  ZipBuilder builder;
  // i % 100 spreads the entries over the folders d0 to d99, each file holding its own number, so
  // 65542 lands in d42.
  for (int i = 0; i < kEntries; ++i) builder.File("d" + std::to_string(i % 100) + "/" + std::to_string(i), std::to_string(i), 0644, false);
  const std::string archive = tmp / "many.zip";
  ASSERT_TRUE(builder.Write(archive));
  ASSERT_NE(Find(archive, "PK\x06\x06"), std::string::npos) << "a zip64 end of central directory";

  const std::string dest = tmp / "out";
  ASSERT_EQ(Extract(archive, dest).Text(), "");

  std::size_t files = 0;
  for (const auto& entry : fs::recursive_directory_iterator(dest)) files += entry.is_regular_file();
  EXPECT_EQ(files, static_cast<std::size_t>(kEntries));
  EXPECT_EQ(ReadFile(dest + "/d42/65542"), "65542");
}

}  // namespace
}  // namespace kestrane::files
