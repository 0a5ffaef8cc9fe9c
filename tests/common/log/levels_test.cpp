/*
 * Checks the text forms of log levels and destinations, how leniently they are parsed, and how
 * Config records decode from JSON and print. A level carries three texts that must agree: a quoted
 * JSON token, a padded line label and a printed name. Parsing of a level or destination accepts
 * only recognised quoted tokens and ignores their case. Any other input falls back to kInfo or
 * kFile and never reports an error. Config decoding matches keys without regard to case, writes
 * fixed key spellings, and reports type, range and syntax faults with distinct messages.
 */
#include <gtest/gtest.h>

#include "common/log/config.h"
#include "common/log/levels.h"
#include "common/records/json.h"

namespace kestrane::log {
namespace {

// The three texts of a level must agree: the line label is the JSON name padded to the six
// columns every line gives it, the printed form is the name, the name reads back as the level,
// and the levels rank in their order of detail.
TEST(LogLevel, LabelPrintedFormAndJsonNameAgree) {
  // The array runs from least to most detailed, so the check at the end of each pass only has to
  // compare neighbours.
  const LogLevel levels[] = {kOff, kFatal, kError, kWarn, kInfo, kDebug, kTrace};
  for (std::size_t i = 0; i < std::size(levels); ++i) {
    const LogLevel& level = levels[i];
    // The value is the quoted token, and the substring drops its first and last characters. For
    // example, a value of "\"WARN\"" gives the name WARN, whose 4 characters take 2 spaces of
    // padding to fill the 6-column label.
    const std::string name(level.value.substr(1, level.value.size() - 2));
    EXPECT_EQ(level.name, name + std::string(6 - name.size(), ' ')) << level.value;
    EXPECT_EQ(Sprintf("%v", level), name);
    EXPECT_EQ(ParseLogLevel(level.value), level) << level.value;
    if (i > 0) {
      EXPECT_LT(levels[i - 1].order, level.order) << level.value;
    }
  }
  // A default-constructed LogLevel carries no token of its own but still resolves to kInfo.
  EXPECT_EQ(EffectiveLevel(LogLevel{}), kInfo);
}

TEST(LogLevel, ReadsRawTokensWithoutRegardToCase) {
  struct Case {
    std::string_view token;
    LogLevel want;
  };
  // Outer whitespace and letter case are ignored. The quotes are required, and nothing may sit
  // inside them except the name, so " info ", an unquoted DEBUG, a number and empty text all fall
  // back to kInfo.
  for (const Case& c : {Case{"\"debug\"", kDebug}, Case{"\"Debug\"", kDebug}, Case{"  \"TRACE\"\n", kTrace},
                        Case{"\"off\"", kOff}, Case{"\"verbose\"", kInfo}, Case{"\" info \"", kInfo},
                        Case{"DEBUG", kInfo}, Case{"50", kInfo}, Case{"", kInfo}}) {
    EXPECT_EQ(ParseLogLevel(c.token), c.want) << c.token;
  }
}

TEST(Destination, ReadsRawTokensWithoutRegardToCase) {
  struct Case {
    std::string_view token;
    Destination want;
  };
  // Destinations fall back to kFile rather than to an error, including for an unquoted but
  // otherwise correct STDOUT.
  for (const Case& c : {Case{"\"stdout\"", kStdout}, Case{"\"StdErr\"", kStderr}, Case{"\"discard\"", kDiscard},
                        Case{"\"console\"", kFile}, Case{"STDOUT", kFile}, Case{"2", kFile}}) {
    EXPECT_EQ(ParseDestination(c.token), c.want) << c.token;
  }
}

TEST(LogLevel, JsonReadingNeverFails) {
  struct Case {
    std::string_view json;
    LogLevel level;
    Destination destination;
  };
  // Each JSON text is decoded into both types. A level token leaves the destination at kFile and a
  // destination token leaves the level at kInfo, because neither type recognises the other's
  // names.
  for (const Case& c : {Case{R"("debug")", kDebug, kFile}, Case{R"("stdout")", kInfo, kStdout},
                        Case{R"("Warn")", kWarn, kFile}, Case{R"(40)", kInfo, kFile},
                        Case{R"({"a":1})", kInfo, kFile}, Case{R"(["DEBUG"])", kInfo, kFile},
                        Case{R"(true)", kInfo, kFile}, Case{R"("\u00ff")", kInfo, kFile}}) {
    // The starting values differ from every expected result, so the checks prove that decoding
    // overwrote them even when the input was not recognised.
    LogLevel level = kTrace;
    Destination destination = kDiscard;
    // A falsy result means no error, so objects, arrays, booleans and non-ASCII escapes are all
    // accepted here.
    EXPECT_FALSE(records::DecodeJsonText(c.json, level)) << c.json;
    EXPECT_FALSE(records::DecodeJsonText(c.json, destination)) << c.json;
    EXPECT_EQ(level, c.level) << c.json;
    EXPECT_EQ(destination, c.destination) << c.json;
  }
}

TEST(LogLevel, JsonWritesTheName) {
  EXPECT_EQ(records::ToJson(kDebug).dump(), R"("DEBUG")");
  // Default values serialise as the level and destination they resolve to, INFO and FILE, rather
  // than as an empty token.
  EXPECT_EQ(records::ToJson(LogLevel{}).dump(), R"("INFO")");
  EXPECT_EQ(records::ToJson(kStderr).dump(), R"("STDERR")");
  EXPECT_EQ(records::ToJson(Destination{}).dump(), R"("FILE")");
}

TEST(Config, DecodesFromJsonAndPrints) {
  Config config;
  // Keys match without regard to case (FileName, MAXAGE, servicename). The unknown key is skipped
  // without error.
  ASSERT_FALSE(records::DecodeJsonText(R"({
      "name": "my service", "FileName": "/var/log/a.log", "maxsize": 7, "MAXAGE": 3,
      "maxbackups": 2, "servicename": "svc", "filler": "?", "logLevel": "debug",
      "destination": "stdout", "CallDepth": 5, "unknown": 1})",
                                       config));
  EXPECT_EQ(Sprintf("%+v", config),
            "{Name:my service FileName:/var/log/a.log MaxSize:7 MaxAge:3 MaxBackups:2 ServiceName:svc "
            "Filler:? LogLevel:DEBUG Destination:STDOUT CallDepth:5}");
  // Output uses fixed key spellings, mostly lower case but with logLevel and CallDepth, whatever
  // spelling the input used.
  EXPECT_EQ(records::ToJson(config).dump(),
            R"({"name":"my service","filename":"/var/log/a.log","maxsize":7,"maxage":3,"maxbackups":2,)"
            R"("servicename":"svc","filler":"?","logLevel":"DEBUG","destination":"STDOUT","CallDepth":5})");
}

TEST(Config, BadJsonIsAnErrorNamingTheFault) {
  struct Case {
    std::string_view json;
    std::string error;
  };
  // A string where a number belongs, a number too large for an int, and truncated input each give
  // their own message. The third message is the JSON parser's exception text, passed through
  // unchanged.
  const Case cases[] = {
      {R"({"maxsize": "big"})", "json: cannot unmarshal string into field Config.maxsize of type int"},
      {R"({"maxsize": 99999999999})", "json: cannot unmarshal number 99999999999 into Config.maxsize of type int"},
      {R"({"name": )", "[json.exception.parse_error.101] parse error at line 1, column 10: syntax error while parsing "
                       "value - unexpected end of input; expected '[', '{', or a literal"},
  };
  for (const Case& c : cases) {
    Config config;
    EXPECT_EQ(records::DecodeJsonText(c.json, config).Text(), c.error) << c.json;
  }
  // An empty Config prints its empty strings as nothing and its numbers as 0, while level and
  // destination still print as INFO and FILE.
  EXPECT_EQ(Sprintf("%v", Config{}), "{  0 0 0   INFO FILE 0}");
}

}  // namespace
}  // namespace kestrane::log
