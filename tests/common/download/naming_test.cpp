/*
 * Checks how a downloaded file gets its local name. DispositionFileName pulls the file name out of
 * a Content-Disposition value. LocalFileName, when its third argument is true, uses that name or
 * else the last path segment of the address without its query. When the argument is false, it uses
 * the MD5 hex digest of the whole address plus the extension of whichever name applies. A server
 * name that could leave the folder, is empty or holds a NUL byte is ignored, as if no header were
 * sent.
 */
#include "common/download/naming.h"

#include <gtest/gtest.h>

namespace kestrane::download {
namespace {

TEST(DispositionFileName, ReadsTheFilenameParameter) {
  // filename* is decoded and wins over filename even when it comes first. Parameter names match in
  // any case. A missing value, an unterminated quote or a value with no disposition type before
  // the semicolon each give the empty string.
  const std::pair<const char*, const char*> cases[] = {
      {"attachment; filename=setup.tar.gz", "setup.tar.gz"},
      {"attachment; filename=\"my file.zip\"", "my file.zip"},
      {"attachment;filename=\"a\\\"b.txt\"", "a\"b.txt"},
      {"attachment; filename*=UTF-8''na%C3%AFve.txt; filename=naive.txt", "na\xc3\xafve.txt"},
      {"ATTACHMENT; FILENAME=upper.bin", "upper.bin"},
      {"inline", ""},
      {"attachment; filename=", ""},
      {"attachment; filename=\"unterminated", ""},
      {"; filename=x", ""},
      {"", ""},
  };
  for (const auto& [value, name] : cases) EXPECT_EQ(DispositionFileName(value), name) << value;
}

TEST(LocalFileName, DigestOfTheAddressWithTheExtensionOfTheName) {
  // MD5 of the whole address, query included.
  const std::string url = "https://h.test/pkg/agent.zip?token=1";
  // The extension comes from the path's "agent.zip", not from the query that follows it.
  EXPECT_EQ(LocalFileName(url, {}, false), "970cd746e73fd64f176d09204b430fea.zip");
  EXPECT_EQ(LocalFileName("https://h.test/pkg/agent", {}, true), "agent");
  EXPECT_EQ(LocalFileName(url, {}, true), "agent.zip");
  EXPECT_EQ(LocalFileName(url, {{"Content-Disposition", "attachment; filename=setup.tar.gz"}}, true), "setup.tar.gz");
  // The header name matches in any case. In digest mode only the text after the last dot of
  // "setup.tar.gz" survives, so the extension is ".gz".
  EXPECT_EQ(LocalFileName(url, {{"content-disposition", "attachment; filename=setup.tar.gz"}}, false),
            "970cd746e73fd64f176d09204b430fea.gz");
}

TEST(LocalFileName, UnsafeServerNamesAreNotUsed) {
  const std::string url = "https://h.test/pkg/agent.zip";
  // Each name is a dot entry or contains a separator or a leading slash.
  for (const char* bad : {"../../etc/passwd", "..", ".", "a/b", "a\\b", "/etc/passwd"}) {
    std::string quoted;  // the name as a quoted string, backslashes escaped
    // Doubling each backslash makes the quoted-string unescaping give back the bad name unchanged,
    // so "a\b" is still tested with its backslash.
    for (const char* c = bad; *c != '\0'; ++c) quoted += *c == '\\' ? std::string("\\\\") : std::string(1, *c);
    const http::HeaderList headers = {{"Content-Disposition", "attachment; filename=\"" + quoted + "\""}};
    EXPECT_EQ(LocalFileName(url, headers, true), "agent.zip") << bad;
    // A rejected name must not supply the digest's extension either.
    EXPECT_EQ(LocalFileName(url, headers, false), LocalFileName(url, {}, false)) << bad;
  }
  // An empty name, and one that decodes to a NUL byte.
  for (const char* bad : {"attachment; filename=\"\"", "attachment; filename*=UTF-8''a%00b.exe"}) {
    EXPECT_EQ(LocalFileName(url, {{"Content-Disposition", bad}}, true), "agent.zip") << bad;
    EXPECT_EQ(LocalFileName(url, {{"Content-Disposition", bad}}, false), LocalFileName(url, {}, false)) << bad;
  }
}

}  // namespace
}  // namespace kestrane::download
