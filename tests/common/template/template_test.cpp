/*
 * Tests the template subset. Parse takes a name and text and either fails with a message naming
 * the template and line, or yields a Template. That Template's Execute either renders JSON data
 * into HTML-escaped text or fails naming the action. Three parameterised suites cover rendering,
 * parse errors and execution errors, and two plain tests cover every prefix of a tricky template
 * and the escaping of a NUL byte.
 */
#include "common/template/template.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

namespace kestrane::templates {
namespace {

// A template, its data as JSON and the text or error wanted.
struct RenderCase {
  const char* text;
  const char* data;
  // Holds the exact rendered text for Render and the exact error text for ExecuteError.
  const char* want;
};

class Render : public ::testing::TestWithParam<RenderCase> {};

TEST_P(Render, InsertsEscapedValues) {
  const RenderCase& c = GetParam();
  Result<Template> parsed = Template::Parse("F", c.text);
  ASSERT_TRUE(parsed.ok()) << parsed.error().Text();
  Result<std::string> text = parsed->Execute(nlohmann::json::parse(c.data));
  ASSERT_TRUE(text.ok()) << text.error().Text();
  EXPECT_EQ(*text, c.want);
}

// Covers member paths at any depth and the escaping of &, <, >, quotes and +. Numbers print
// without an exponent and integers stay exact past 2^53 and up to 2^64-1. Also covered:
// true/false, null as nothing, the whole data as {{.}}, trim markers, comments, stray closing
// braces, a bare < in plain text and non-ASCII member names.
INSTANTIATE_TEST_SUITE_P(
    Template, Render,
    ::testing::Values(RenderCase{"{{.dir}}/bin", R"({"dir":"opt/x"})", "opt/x/bin"},
                      RenderCase{"no actions at all", R"({})", "no actions at all"},
                      RenderCase{"{{ .a.b.c }}", R"({"a":{"b":{"c":"deep"}}})", "deep"},
                      RenderCase{"{{.v}}", R"({"v":"a&b <c> 'd' \"e\" f+g"})",
                                 "a&amp;b &lt;c&gt; &#39;d&#39; &#34;e&#34; f&#43;g"},
                      // Integers as integers, other numbers in plain decimal: never an exponent.
                      RenderCase{"{{.n}} {{.i}} {{.f}} {{.big}}", R"({"n":3,"i":-7,"f":2.5,"big":1e21})",
                                 "3 -7 2.5 1000000000000000000000"},
                      RenderCase{"{{.a}} {{.b}} {{.c}} {{.d}} {{.e}}",
                                 R"({"a":100000,"b":1e5,"c":0.0001,"d":-1.25e-7,"e":18446744073709551615})",
                                 "100000 100000 0.0001 -0.000000125 18446744073709551615"},
                      RenderCase{"{{.a}} {{.b}} {{.c}}", R"({"a":9007199254740993,"b":0.1,"c":123456.789})",
                                 "9007199254740993 0.1 123456.789"},
                      RenderCase{"{{.t}}/{{.f}}/{{.z}}.", R"({"t":true,"f":false,"z":null})", "true/false/."},
                      RenderCase{"{{.}}", R"("just text")", "just text"},
                      RenderCase{"a {{- .x -}} b", R"({"x":"X"})", "aXb"},
                      RenderCase{"a{{/* a note */}}b", R"({})", "ab"},
                      RenderCase{"{{.x}}}}", R"({"x":"1"})", "1}}"},
                      RenderCase{"x < y {{.v}}", R"({"v":"1"})", "x < y 1"},
                      RenderCase{"{{.ünï}}", R"({"ünï":"u"})", "u"}));

struct ParseCase {
  const char* text;
  const char* want;
};

class ParseError : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseError, NamesTemplateLineAndReason) {
  Result<Template> parsed = Template::Parse("InstallationPath", GetParam().text);
  ASSERT_FALSE(parsed.ok());
  EXPECT_EQ(parsed.error().Text(), GetParam().want);
}

// Only {{.}} and dotted member paths are accepted. Pipelines, if blocks and empty path segments
// are rejected, and so is an action placed inside HTML markup such as an attribute value.
INSTANTIATE_TEST_SUITE_P(
    Template, ParseError,
    ::testing::Values(
        ParseCase{"{{.dir", "template: InstallationPath:1: unclosed action"},
        ParseCase{"line one\n{{", "template: InstallationPath:2: unclosed action"},
        ParseCase{"{{}}", "template: InstallationPath:1: missing value for command"},
        ParseCase{"{{ .a | html }}",
                  "template: InstallationPath:1: unsupported action {{.a | html}}: only {{.}} and member names "
                  "like {{.a.b}} are supported"},
        ParseCase{"{{if .a}}x{{end}}",
                  "template: InstallationPath:1: unsupported action {{if .a}}: only {{.}} and member names like "
                  "{{.a.b}} are supported"},
        ParseCase{"{{.a..b}}",
                  "template: InstallationPath:1: unsupported action {{.a..b}}: only {{.}} and member names like "
                  "{{.a.b}} are supported"},
        ParseCase{"{{/* never closed }}", "template: InstallationPath:1: unclosed comment"},
        ParseCase{"<a href=\"{{.u}}\">", "template: InstallationPath:1: HTML markup is outside the supported "
                                         "template subset"}));

class ExecuteError : public ::testing::TestWithParam<RenderCase> {};

// Execution errors add "executing NAME at <action>" and a reason: a missing key, a member taken
// from a string, or an object or array that cannot be inserted.
TEST_P(ExecuteError, NamesTheAction) {
  Result<Template> parsed = Template::Parse("URL", GetParam().text);
  ASSERT_TRUE(parsed.ok()) << parsed.error().Text();
  Result<std::string> text = parsed->Execute(nlohmann::json::parse(GetParam().data));
  ASSERT_FALSE(text.ok());
  EXPECT_EQ(text.error().Text(), GetParam().want);
}

INSTANTIATE_TEST_SUITE_P(
    Template, ExecuteError,
    ::testing::Values(
        RenderCase{"{{.host}}", R"({"dir":"x"})",
                    R"(template: URL:1: executing "URL" at <.host>: map has no entry for key "host")"},
        RenderCase{"\n{{.a.b}}", R"({"a":"text"})",
                    R"(template: URL:2: executing "URL" at <.a.b>: can't evaluate field b in a value of type string)"},
        RenderCase{"{{.a}}", R"({"a":{"b":1}})",
                    R"(template: URL:1: executing "URL" at <.a>: cannot insert a value of type object)"},
        RenderCase{"{{.a}}", R"({"a":[1,2]})",
                    R"(template: URL:1: executing "URL" at <.a>: cannot insert a value of type array)"}));

// This only checks that no prefix crashes or throws. Execute's result on an empty object is
// discarded, because most prefixes name members that the object lacks.
TEST(Template, ParseNeverThrowsOnArbitraryBytes) {
  // Every prefix of a template with nested braces, markers and a comment either parses or fails.
  const std::string text = "a{{- .b.c -}}{{/* x */}}{{.}}\n{{ .d }}}}{{{{-";
  // The loop runs up to text.size() inclusive so that both the empty prefix and the whole text are
  // tried.
  for (std::size_t n = 0; n <= text.size(); ++n) {
    Result<Template> parsed = Template::Parse("F", text.substr(0, n));
    if (parsed.ok()) {
      Result<std::string> out = parsed->Execute(nlohmann::json::object());
      (void)out;
    }
  }
}

TEST(Template, EscapesNulAsReplacementCharacter) {
  // A NUL byte becomes U+FFFD, whose UTF-8 bytes are EF BF BD. The literal is split so that "b" is
  // not read as a further hex digit of the escape.
  EXPECT_EQ(EscapeHTML(std::string("a\0b", 3)), "a\xEF\xBF\xBD" "b");
}

}  // namespace
}  // namespace kestrane::templates
