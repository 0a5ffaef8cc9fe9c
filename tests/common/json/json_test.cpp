/*
 * Checks the JSON reader and writer that FactoryJSONImpl provides. The tests cover how ReadFile
 * and ReadString fill a record or an nlohmann document, which code each file-system or content
 * failure gets, and how the writer formats, escapes and creates files. Endpoint and Settings are
 * small records whose FieldTable overloads supply the keys and the type names that appear in
 * decode errors. Code and Inner turn an errors::Exception into its code and inner text, so every
 * check compares strings. One reader and one writer are built up front and shared by every test.
 */
#include "common/json/json_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common/errors/exception.h"

#include "tests/support/scoped_temp_dir.h"
#include "tests/support/test_files.h"

namespace kestrane::json {
namespace {

struct Endpoint {
  std::string Host;
  int Port = 0;
};
constexpr auto FieldTable(const Endpoint*) {
  using records::Field;
  return records::Table("Endpoint", Field{"Host", "host", &Endpoint::Host}, Field{"Port", "port", &Endpoint::Port});
}

struct Settings {
  std::string Name;
  Endpoint Server;
  std::vector<std::string> Tags;
};
constexpr auto FieldTable(const Settings*) {
  using records::Field;
  return records::Table("Settings", Field{"Name", "name", &Settings::Name},
                        Field{"Server", "server", &Settings::Server}, Field{"Tags", "tags", &Settings::Tags});
}

// Writes `content` to `name` in `dir` and returns the file's path.
std::string FileIn(const testing::ScopedTempDir& dir, const std::string& name, const std::string& content) {
  const std::string path = dir / name;
  testing::WriteFile(path, content);
  return path;
}

std::string Slurp(const std::string& path) {
  // Binary mode keeps the bytes exactly as written, and the default-built iterator marks the end,
  // so the whole file is read.
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The code of a coded error, "" for none, or a marker when the error is of another kind.
std::string Code(const Error& err) {
  // A null error maps to the empty code, so cases that expect success can use an empty string.
  if (!err) return "";
  if (const auto* e = err.As<errors::Exception>()) return e->GetErrorCode();
  return "not an Exception: " + err.Text();
}

std::string Inner(const Error& err) {
  // Gives the empty string when the error is not an Exception.
  const auto* e = err.As<errors::Exception>();
  return e ? e->GetInnerError().Text() : "";
}

// Built during static initialization and shared by every test; each test calls them with its own
// target.
const DeserializerJSON reader = FactoryJSONImpl().GetDeserializerJSON();
const SerializerJSON writer = FactoryJSONImpl().GetSerializerJSON();

TEST(ReadFile, FileSystemFailuresAreClassified) {
  testing::ScopedTempDir dir;
  Settings s;
  // A missing file gets the bare code as its text and the open failure as its inner error.
  Error missing = reader.ReadFile(&s, dir.Path().string() + "/absent.json");
  EXPECT_EQ(missing.Text(), "JSONFileNotFound");
  EXPECT_EQ(Inner(missing), "open " + dir.Path().string() + "/absent.json: no such file or directory");
  EXPECT_EQ(DetermineJsonDeserializeErrors(missing), (std::pair{errors::Category::kFileSystem, errors::SubCategory::kFileNotFound}));

  // A directory opens but cannot be read, so it gets the read code and an internal, operational
  // category instead of a file-system one.
  Error directory = reader.ReadFile(&s, dir.Path().string());
  EXPECT_EQ(Code(directory), "JSONInvalidFilePathOrUnableToRead");
  EXPECT_EQ(Inner(directory), "read " + dir.Path().string() + ": is a directory");
  EXPECT_EQ(DetermineJsonDeserializeErrors(directory), (std::pair{errors::Category::kInternal, errors::SubCategory::kOperational}));

  // A named pipe without a writer would block the read for ever; it is no configuration file.
  const std::string pipe = dir.Path().string() + "/pipe.json";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  // The reader has to refuse the pipe before reading; otherwise this call would wait for a writer
  // that never comes.
  Error fifo = reader.ReadFile(&s, pipe);
  EXPECT_EQ(Code(fifo), "JSONInvalidFilePathOrUnableToRead");
  EXPECT_EQ(Inner(fifo), "read " + pipe + ": not a regular file");

  const std::string plain = FileIn(dir, "plain", "{}");
  // A path that goes below a regular file fails with the read code. An empty path has a code of
  // its own.
  EXPECT_EQ(Code(reader.ReadFile(&s, plain + "/below.json")), "JSONInvalidFilePathOrUnableToRead");
  EXPECT_EQ(Code(reader.ReadFile(&s, "")), "JSONEmptyFilePath");
  // The category also follows from the error text: a plain Errorf whose text is the code maps the
  // same way as the coded error.
  EXPECT_EQ(DetermineJsonDeserializeErrors(Errorf("JSONFileNotFound")),
            (std::pair{errors::Category::kFileSystem, errors::SubCategory::kFileNotFound}));
}

TEST(ReadFile, UnreadableFileIsPermissionDenied) {
  testing::ScopedTempDir dir;
  const std::string path = FileIn(dir, "secret.json", "{}");
  ASSERT_EQ(::chmod(path.c_str(), 0), 0);
  // Root reads anything: drop the effective user for the read and take it back after.
  const bool root = ::geteuid() == 0;
  if (root) {
    ASSERT_EQ(::seteuid(65534), 0);
  }
  Settings s;
  Error err = reader.ReadFile(&s, path);
  // The effective user is restored before the checks, so a failed assertion does not leave later
  // tests running without root.
  if (root) {
    ASSERT_EQ(::seteuid(0), 0);
  }
  EXPECT_EQ(Code(err), "JSONFilePermissionDenied");
  EXPECT_NE(Inner(err).find("permission denied"), std::string::npos) << Inner(err);
  EXPECT_EQ(DetermineJsonDeserializeErrors(err), (std::pair{errors::Category::kFileSystem, errors::SubCategory::kAccessDenied}));
}

TEST(ReadFile, OversizedInputIsRefused) {
  testing::ScopedTempDir dir;
  const std::string sparse = FileIn(dir, "huge.json", "");
  ASSERT_EQ(::truncate(sparse.c_str(), 100 << 20), 0);  // 100 MB that take no space
  // A device reports no size: reading stops at the cap instead of at the end.
  for (const std::string& path : {sparse, std::string("/dev/zero")}) {
    nlohmann::json value;
    Error err = reader.ReadFile(&value, path);
    EXPECT_EQ(Code(err), "JSONInvalidFilePathOrUnableToRead") << path;
    // The cap is 67108864 bytes (64 MiB). The 100 MB sparse file is over it by size, and /dev/zero
    // reaches it while being read.
    EXPECT_EQ(Inner(err), "read " + path + ": file is larger than 67108864 bytes");
  }
}

// Wraps the value 1 in depth levels of nesting. For '{' each level is an object with key a; for
// any other opener each level is just that character. For example, depth 2 with '[' gives [[1]].
std::string Nested(int depth, char open, char close) {
  std::string text;
  for (int i = 0; i < depth; ++i) text += open == '{' ? "{\"a\":" : std::string(1, open);
  text += "1";
  text += std::string(depth, close);
  return text;
}

// Every input goes through ReadString and, written to a file, through ReadFile.
TEST(Read, ContentFailuresGetTheirCodes) {
  struct Case {
    std::string input;
    std::string code;
    std::string innerHas;
  };
  // Blank input and input that starts with a stray closer get JSONInvalidStream. Bad syntax,
  // number overflow, type mismatches (named by record and key), too-deep nesting and bad bytes
  // outside strings get JSONFailedToDeserialize. Bad bytes inside strings, data after the first
  // value and null all succeed.
  const std::vector<Case> cases = {
      {" \n\t\r\n ", "JSONInvalidStream", ""},
      {"]", "JSONInvalidStream", ""},
      {"  }{}", "JSONInvalidStream", ""},
      {"{", "JSONFailedToDeserialize", "unexpected end of input"},
      {R"({"name": "a", "tags": ["x")", "JSONFailedToDeserialize", "unexpected end of input"},
      {"nonsense", "JSONFailedToDeserialize", "parse error"},
      {R"({"name": 1e400})", "JSONFailedToDeserialize", "number overflow"},
      {R"({"name": 5})", "JSONFailedToDeserialize", "Settings.name"},
      {R"({"server": {"port": "80"}})", "JSONFailedToDeserialize", "Endpoint.port"},
      {R"({"server": {"port": 1.5}})", "JSONFailedToDeserialize", "Endpoint.port"},
      {R"({"server": {"port": 4294967296}})", "JSONFailedToDeserialize", "Endpoint.port"},
      {R"({"tags": "one"})", "JSONFailedToDeserialize", "Settings.tags"},
      {R"([{"name": "a"}])", "JSONFailedToDeserialize", "array"},
      {"{\"name\": \"caf\xe9\"}", "", ""},  // invalid UTF-8 reads as U+FFFD (see below)
      {"{\"k\xff\": 1}", "", ""},
      {"{\"name\": 1\xff}", "JSONFailedToDeserialize", "parse error"},  // outside a string: not JSON
      {"\xff{}", "JSONFailedToDeserialize", "parse error"},
      {Nested(100000, '[', ']'), "JSONFailedToDeserialize", "nesting"},
      {Nested(100000, '{', '}'), "JSONFailedToDeserialize", "nesting"},
      {R"({"name": "a"} {"name": "b"})", "", ""},
      {R"({"name": "a"} trailing garbage)", "", ""},
      {"null", "", ""},
      {"\xef\xbb\xbf{}", "", ""},
  };
  testing::ScopedTempDir dir;
  for (const Case& c : cases) {
    // Only the first 40 characters label a failure, since the nesting cases are a few hundred
    // thousand characters long.
    const std::string shown = c.input.substr(0, 40);
    Settings fromText;
    Error err = reader.ReadString(&fromText, c.input);
    EXPECT_EQ(Code(err), c.code) << shown;
    // An empty innerHas is found at position 0 of any text, so those cases check only the code.
    EXPECT_NE(Inner(err).find(c.innerHas), std::string::npos) << shown << ": " << Inner(err);

    Settings fromFile;
    Error fileErr = reader.ReadFile(&fromFile, FileIn(dir, "case.json", c.input));
    EXPECT_EQ(Code(fileErr), c.code) << shown;
    // The file read and the string read must agree on both code and inner text, so reading from a
    // file adds nothing of its own to content errors.
    EXPECT_EQ(Inner(fileErr), Inner(err)) << shown;
  }
}

// One Latin-1 byte must not make a whole configuration unreadable: bytes that are not
// well-formed UTF-8 read as U+FFFD, as in the programs that write these files.
TEST(Read, InvalidUTF8ReadsAsReplacementCharacters) {
  const std::string kReplacement = "\xef\xbf\xbd";
  struct Case {
    std::string input;
    std::string name;
  } cases[] = {
      {"caf\xe9", "caf" + kReplacement},
      {"\xed\xa0\x80", kReplacement + kReplacement + kReplacement},  // a surrogate
      {"a\xc3", "a" + kReplacement},                                 // a cut sequence
      {"\xc0\xaf", kReplacement + kReplacement},                      // an overlong form
      {"\xf4\x90\x80\x80", kReplacement + kReplacement + kReplacement + kReplacement},  // past U+10FFFF
      {"ok \xe2\x82\xac \xf0\x9f\x98\x80", "ok \xe2\x82\xac \xf0\x9f\x98\x80"},
  };
  testing::ScopedTempDir dir;
  for (const Case& c : cases) {
    Settings fromFile;
    // A successful read is expected to give an error with empty Text; on failure the assertion
    // prints that text.
    ASSERT_EQ(reader.ReadFile(&fromFile, FileIn(dir, "case.json", "{\"name\": \"" + c.input + "\"}")).Text(), "");
    EXPECT_EQ(fromFile.Name, c.name) << c.input;
  }
}

TEST(Read, EmptyInputsAndMissingTargets) {
  testing::ScopedTempDir dir;
  Settings s;
  // An empty string has a code of its own, while an empty file is treated as a blank stream.
  EXPECT_EQ(Code(reader.ReadString(&s, "")), "JSONBlankString");
  EXPECT_EQ(Code(reader.ReadFile(&s, FileIn(dir, "empty.json", ""))), "JSONInvalidStream");
  // A null target, whether a record or a document, is refused with its own code.
  EXPECT_EQ(Code(reader.ReadString(static_cast<Settings*>(nullptr), "{}")), "JSONNotAPointerOrNil");
  EXPECT_EQ(Code(reader.ReadFile(static_cast<nlohmann::json*>(nullptr), FileIn(dir, "a.json", "{}"))),
            "JSONNotAPointerOrNil");
  // The coded errors carry no inner error of their own.
  EXPECT_EQ(Sprintf("%v", reader.ReadString(&s, "")).find("<nil>"), std::string::npos);
}

TEST(Read, FillsRecordsAndDocuments) {
  testing::ScopedTempDir dir;
  Settings s;
  // Tags is set beforehand so the test shows that decoding replaces the vector instead of
  // appending to it.
  s.Tags = {"old"};
  const std::string path =
      FileIn(dir, "settings.json", R"({"NAME": "agent", "server": {"host": "h", "port": 443}, "tags": ["a", "b"]}
                                   {"name": "second value, never read"})");
  // The key NAME in upper case still fills Name, and the second value in the file is never read.
  ASSERT_TRUE(reader.ReadFile(&s, path).ok());
  EXPECT_EQ(s.Name, "agent");
  EXPECT_EQ(s.Server.Host, "h");
  EXPECT_EQ(s.Server.Port, 443);
  EXPECT_EQ(s.Tags, (std::vector<std::string>{"a", "b"}));

  // A document target is replaced whole: the stale key is gone after the read.
  nlohmann::json doc = {{"stale", true}};
  ASSERT_TRUE(reader.ReadString(&doc, R"([1, {"x": null}])").ok());
  EXPECT_EQ(doc, nlohmann::json::parse(R"([1, {"x": null}])"));
}

TEST(Read, FailureKeepsWhatDecodingReachedAndExplainsItself) {
  Settings s;
  // Decoding stops at tags because its element is a number, but Name, decoded first, keeps its
  // value. %+v prints the code on the first line and the inner detail after it.
  Error err = reader.ReadString(&s, R"({"name": "set", "tags": [1]})");
  EXPECT_EQ(s.Name, "set");
  const std::string detailed = Sprintf("%+v", err);
  EXPECT_EQ(detailed.rfind("JSONFailedToDeserialize\n", 0), 0u) << detailed;
  EXPECT_NE(detailed.find("json: cannot unmarshal number into field Settings.tags of type string"),
            std::string::npos)
      << detailed;
}

TEST(Write, EscapesIndentsAndEndsWithLineFeed) {
  // "€" and "…" share their first byte with U+2028 and stay as they are.
  Settings s{"a<b>&c\xe2\x80\xa8\xe2\x80\xa9 \xe2\x82\xac\xe2\x80\xa6&", {"host", 8080}, {"x", "\xff"}};
  Result<std::string> bytes = writer.WriteByteStream(records::ToJson(s));
  ASSERT_TRUE(bytes.ok());
  EXPECT_EQ(*bytes,
            "{\n"
            "   \"name\": \"a\\u003cb\\u003e\\u0026c\\u2028\\u2029 \xe2\x82\xac\xe2\x80\xa6\\u0026\",\n"
            "   \"server\": {\n"
            "      \"host\": \"host\",\n"
            "      \"port\": 8080\n"
            "   },\n"
            "   \"tags\": [\n"
            "      \"x\",\n"
            "      \"\xef\xbf\xbd\"\n"
            "   ]\n"
            "}\n");
  EXPECT_EQ(*writer.WriteByteStream(nlohmann::ordered_json("plain")), "\"plain\"\n");
  EXPECT_EQ(*writer.WriteByteStream(nlohmann::ordered_json::object()), "{}\n");

  std::ostringstream stream;
  // Writing to a stream gives the same bytes as WriteByteStream.
  ASSERT_TRUE(writer.Write(stream, records::ToJson(s)).ok());
  EXPECT_EQ(stream.str(), *bytes);

  // What is written reads back, escapes undone.
  Settings back;
  ASSERT_TRUE(reader.ReadString(&back, *bytes).ok());
  EXPECT_EQ(back.Name, s.Name);
  EXPECT_EQ(back.Server.Port, 8080);
}

TEST(Write, FilesAreCreatedOrTruncated) {
  testing::ScopedTempDir dir;
  const std::string path = FileIn(dir, "out.json", std::string(1000, 'x'));
  const nlohmann::ordered_json value = {{"k", 1}};
  // The existing file is longer than the output and is truncated, so none of its 1000 x bytes
  // remain.
  ASSERT_TRUE(writer.WriteFile(path, value).ok());
  EXPECT_EQ(Slurp(path), "{\n   \"k\": 1\n}\n");

  // The umask is set to 022 and put back right after the write, so the expected 0644 does not
  // depend on the umask the test runs under.
  const mode_t old = ::umask(022);
  const std::string fresh = dir.Path().string() + "/fresh.json";
  Error err = writer.WriteFile(fresh, value);
  ::umask(old);
  ASSERT_TRUE(err.ok());
  struct stat info {};
  ASSERT_EQ(::stat(fresh.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0644u);
  EXPECT_EQ(Slurp(fresh), Slurp(path));
}

TEST(Write, FailuresGetTheirCodes) {
  testing::ScopedTempDir dir;
  const nlohmann::ordered_json value = {{"k", 1}};
  EXPECT_EQ(Code(writer.WriteFile("", value)), "JSONEmptyFilePath");

  // Creating a file under a missing folder fails at open with ErrJSONFileCreateError. Using a
  // directory as the path gets the same code.
  Error create = writer.WriteFile(dir.Path().string() + "/missing/out.json", value);
  EXPECT_EQ(Code(create), "ErrJSONFileCreateError");
  EXPECT_EQ(Inner(create), "open " + dir.Path().string() + "/missing/out.json: no such file or directory");
  EXPECT_EQ(Code(writer.WriteFile(dir.Path().string(), value)), "ErrJSONFileCreateError");

  // /dev/full can be opened but fails every write with no space left, so the failure shows up as a
  // serialize error, not a create error.
  if (std::filesystem::exists("/dev/full")) {
    Error full = writer.WriteFile("/dev/full", value);
    EXPECT_EQ(Code(full), "ErrJSONFailedToSerialize");
    EXPECT_NE(Inner(full).find("no space left on device"), std::string::npos) << Inner(full);
  }

  std::ofstream closed;  // never opened: every write fails
  EXPECT_EQ(Code(writer.Write(closed, value)), "ErrJSONFailedToSerialize");
  std::ofstream throwing;
  // A stream set to throw on failure gets the same serialize code, so the exception does not
  // escape Write.
  throwing.exceptions(std::ios::badbit | std::ios::failbit);
  EXPECT_EQ(Code(writer.Write(throwing, value)), "ErrJSONFailedToSerialize");
}

}  // namespace
}  // namespace kestrane::json
