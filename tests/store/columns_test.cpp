/*
 * Tests the store's column conversions: times written in one UTC text form and read from several
 * accepted forms, and SQL conditions whose placeholders are expanded against argument lists.
 * Writing and reading a time are also checked as a round trip. The placeholder expansion must
 * report exactly the values it binds, and must refuse a condition whose placeholders and arguments
 * disagree.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "store/columns.h"
#include "store/sqlite_service.h"

namespace kestrane::store {
namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;

// Positive nanoseconds are added to the seconds, so At(-1, 999'999'999) lands one nanosecond
// before the epoch.
clock::Time At(std::int64_t unixSeconds, std::int64_t nanos = 0) {
  return clock::Time{} + seconds(unixSeconds) + nanoseconds(nanos);
}

// 2026-12-14 05:21:25 UTC
constexpr std::int64_t kSample = 1797225685;

// Up to nine fraction digits are written, with trailing zeros dropped: 500000000 ns gives .5, 1000
// ns gives .000001, and zero gives neither digits nor a dot.
TEST(TimestampTest, WrittenFormDropsTrailingZerosOfTheFraction) {
  const std::pair<clock::Time, std::string_view> cases[] = {
      {At(kSample), "2026-12-14 05:21:25+00:00"},
      {At(kSample, 500'000'000), "2026-12-14 05:21:25.5+00:00"},
      {At(kSample, 123'456'789), "2026-12-14 05:21:25.123456789+00:00"},
      {At(kSample, 1'000), "2026-12-14 05:21:25.000001+00:00"},
      {At(0), "1970-01-01 00:00:00+00:00"},
      {At(-1, 999'999'999), "1969-12-31 23:59:59.999999999+00:00"},
  };
  for (const auto& [time, text] : cases) { EXPECT_EQ(FormatTimestamp(time), text); }
}

// The date and time may be split by a space or a T. Offsets are converted to UTC, so 07:21:25 at
// +02:00 equals 05:21:25. Z or no offset means UTC, digits past nine are dropped, and missing
// seconds or a missing time read as zero.
TEST(TimestampTest, ReadsEveryAcceptedForm) {
  const std::pair<std::string_view, clock::Time> cases[] = {
      {"2026-12-14 05:21:25.5+00:00", At(kSample, 500'000'000)},
      {"2026-12-14T05:21:25.5+00:00", At(kSample, 500'000'000)},
      {"2026-12-14 07:21:25.5+02:00", At(kSample, 500'000'000)},
      {"2026-12-14 00:21:25-05:00", At(kSample)},
      {"2026-12-14 05:21:25.123456789123", At(kSample, 123'456'789)},
      {"2026-12-14T05:21:25.25", At(kSample, 250'000'000)},
      {"2026-12-14 05:21:25", At(kSample)},
      {"2026-12-14T05:21:25Z", At(kSample)},
      {"2026-12-14 05:21", At(kSample - 25)},
      {"2026-12-14T05:21", At(kSample - 25)},
      {"2026-12-14", At(kSample - 5 * 3600 - 21 * 60 - 25)},
      // Other programs write their zero time as year 1; it is out of clock::Time's range.
      {"0001-01-01 00:00:00+00:00", clock::Time{}},
      {"9999-12-31 23:59:59+00:00", clock::Time{}},
  };
  for (const auto& [text, time] : cases) {
    Result<clock::Time> parsed = ParseTimestamp(text);
    ASSERT_TRUE(parsed.ok()) << text << ": " << parsed.error().Text();
    EXPECT_EQ(*parsed, time) << text;
  }
}

// Every refusal gives the same message quoting the text. An offset without a colon, a space before
// the offset, and an hour without minutes are all refused.
TEST(TimestampTest, RefusesOtherText) {
  for (std::string_view text : {"", "abc", "2026-13-01", "2026-02-30", "2026-12-14 24:00", "2026-12-14 10:60",
                                "2026-12-14 10:00:61", "2026-12-14 10:00:00.", "2026-12-14 10:00:00+0100",
                                "2026-12-14 10:00:00 +00:00", "2026-12-14x", "26-12-14", "2026-12-14 10"}) {
    Result<clock::Time> parsed = ParseTimestamp(text);
    EXPECT_FALSE(parsed.ok()) << text;
    if (!parsed.ok()) { EXPECT_EQ(parsed.error().Text(), Sprintf("cannot read %q as a timestamp", text)); }
  }
}

TEST(TimestampTest, WrittenFormReadsBack) {
  // The times include single nanoseconds, a time before the epoch and one beyond 32-bit seconds.
  for (clock::Time time : {At(kSample), At(kSample, 1), At(-86400 * 365, 42), At(4'000'000'000, 999'999'999)}) {
    Result<clock::Time> parsed = ParseTimestamp(FormatTimestamp(time));
    ASSERT_TRUE(parsed.ok()) << parsed.error().Text();
    EXPECT_EQ(*parsed, time);
  }
}

// A list argument turns its ? into one ? per element and binds each element. An empty list becomes
// NULL and binds nothing, so IN (NULL) matches no row. A ? inside single quotes is literal text.
TEST(PlaceholderTest, ListsExpandToOnePlaceholderPerElement) {
  struct Case {
    std::string_view condition;
    std::vector<Argument> arguments;
    std::string_view sql;
    size_t bound;
  };
  const std::vector<std::string> four = {"A", "B", "C", "D"};
  const Case cases[] = {
      {"status IN (?)", {MakeArgument("INPROGRESS")}, "status IN (?)", 1},
      {"status IN (?)", {MakeArgument(four)}, "status IN (?, ?, ?, ?)", 4},
      {"v = ? AND s IN (?) AND o NOT IN (?)", {MakeArgument("1.0"), MakeArgument(four), MakeArgument("Download")},
       "v = ? AND s IN (?, ?, ?, ?) AND o NOT IN (?)", 6},
      {"status IN (?)", {MakeArgument(std::vector<std::string>{})}, "status IN (NULL)", 0},
      {"name = '?' AND v = ?", {MakeArgument(1)}, "name = '?' AND v = ?", 1},
  };
  for (const Case& c : cases) {
    std::vector<Value> bound;
    Result<std::string> sql = ExpandPlaceholders(c.condition, c.arguments, &bound);
    ASSERT_TRUE(sql.ok()) << c.condition << ": " << sql.error().Text();
    EXPECT_EQ(*sql, c.sql);
    EXPECT_EQ(bound.size(), c.bound);
  }
}

TEST(PlaceholderTest, CountMismatchIsAnError) {
  std::vector<Value> bound;
  const std::vector<Argument> one = {MakeArgument("x")};
  // Too many placeholders, too few, and an unclosed quote are all errors.
  EXPECT_FALSE(ExpandPlaceholders("a = ? AND b = ?", one, &bound).ok());
  EXPECT_FALSE(ExpandPlaceholders("a = 1", one, &bound).ok());
  EXPECT_FALSE(ExpandPlaceholders("a = 'open", {}, &bound).ok());
}

}  // namespace
}  // namespace kestrane::store
