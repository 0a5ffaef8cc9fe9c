/*
 * Checks the calendar helpers that format and parse times. Zero-padded integers and fractions with
 * trailing zeros stripped are appended to text. Split turns a nanosecond time into UTC fields,
 * including before 1970 and at the clock's limits. Calendar fields are validated without
 * normalising. EpochSeconds and Representable are checked, and Scanner's digit and fraction
 * reading is traced step by step.
 */
#include "common/civil/civil.h"

#include <gtest/gtest.h>

#include <optional>

namespace kestrane::civil {
namespace {

using namespace std::chrono_literals;

TEST(CivilTest, PaddedIntegers) {
  struct Case {
    std::uint64_t value;
    int width;
    std::string want;
  };
  // The width is a minimum and never truncates, and it is capped at 20 digits, the length of the
  // largest uint64. So width 25 for 5 gives 19 zeros, then 5.
  for (const Case& c : {Case{7, 2, "07"}, Case{42, 6, "000042"}, Case{2026, 4, "2026"}, Case{0, 0, "0"},
                        Case{123456, 2, "123456"}, Case{18446744073709551615ULL, 0, "18446744073709551615"},
                        Case{5, 25, "00000000000000000005"}}) {
    std::string out = "x";
    AppendPadded(out, c.value, c.width);
    EXPECT_EQ(out, "x" + c.want) << c.value;
  }
}

TEST(CivilTest, FractionsLoseTheirTrailingZerosAndZeroIsNothing) {
  struct Case {
    std::uint64_t value;
    int digits;
    std::string want;
  };
  // The value is written in `digits` places and trailing zeros are dropped, so 120 in 3 places
  // gives ".12". Zero writes nothing, not even the dot.
  for (const Case& c : {Case{0, 9, ""}, Case{500000000, 9, ".5"}, Case{42, 9, ".000000042"}, Case{120, 3, ".12"},
                        Case{999999999, 9, ".999999999"}, Case{5, 6, ".000005"}}) {
    std::string out = "1";
    AppendFraction(out, c.value, c.digits);
    EXPECT_EQ(out, "1" + c.want) << c.value;
  }
}

TEST(CivilTest, SplitGivesUtcFieldsOnBothSidesOf1970) {
  const Fields f = Split(Time(1797222334s + 123456789ns));  // 2026-12-14 04:25:34.123456789
  EXPECT_EQ(std::tie(f.year, f.month, f.day, f.hour, f.minute, f.second, f.nanos),
            std::make_tuple(2026, 12u, 14u, 4, 25, 34, std::int64_t{123456789}));
  // Negative times round down to the earlier second, so -1ns gives 23:59:59 with 999999999 nanos
  // instead of negative fields.
  const Fields before = Split(Time(-1ns));  // 1969-12-31 23:59:59.999999999
  EXPECT_EQ(std::tie(before.year, before.month, before.day, before.hour, before.minute, before.second, before.nanos),
            std::make_tuple(1969, 12u, 31u, 23, 59, 59, std::int64_t{999999999}));
  // The extremes a time holds, whose whole days do not fit back into nanoseconds.
  const Fields first = Split(Time::min());  // 1677-09-21 00:12:43.145224192
  EXPECT_EQ(std::tie(first.year, first.month, first.day, first.hour, first.minute, first.second, first.nanos),
            std::make_tuple(1677, 9u, 21u, 0, 12, 43, std::int64_t{145224192}));
  const Fields last = Split(Time::max());  // 2262-04-11 23:47:16.854775807
  EXPECT_EQ(std::tie(last.year, last.month, last.day, last.hour, last.minute, last.second, last.nanos),
            std::make_tuple(2262, 4u, 11u, 23, 47, 16, std::int64_t{854775807}));
}

TEST(CivilTest, FieldsAreCheckedAgainstTheCalendarNeverNormalised) {
  struct Case {
    int year, month, day, hour, minute, second;
    std::string_view outOfRange;
  };
  // The first field out of range is named, and an empty result means all are valid. 2024 is a leap
  // year and 2023 is not. April 31 is refused rather than turned into May 1.
  for (const Case& c : {Case{2024, 2, 29, 23, 59, 59, ""}, Case{2023, 2, 29, 0, 0, 0, "day"},
                        Case{2026, 13, 1, 0, 0, 0, "month"}, Case{2026, 0, 1, 0, 0, 0, "month"},
                        Case{2026, 4, 31, 0, 0, 0, "day"}, Case{2026, 4, 0, 0, 0, 0, "day"},
                        Case{2026, 1, 1, 24, 0, 0, "hour"}, Case{2026, 1, 1, 0, 60, 0, "minute"},
                        Case{2026, 1, 1, 0, 0, 60, "second"}}) {
    EXPECT_EQ(FieldOutOfRange(c.year, c.month, c.day, c.hour, c.minute, c.second), c.outOfRange)
        << c.year << "-" << c.month << "-" << c.day;
  }
  EXPECT_EQ(EpochSeconds(2026, 12, 14, 4, 25, 34), 1797222334);
  // The offset is given in seconds east of UTC and is subtracted: 06:25:34 at +2h is 04:25:34 UTC.
  EXPECT_EQ(EpochSeconds(2026, 12, 14, 6, 25, 34, 2 * 3600), 1797222334) << "an offset east of UTC";
  EXPECT_EQ(EpochSeconds(1969, 12, 31, 23, 59, 59), -1);
}

TEST(CivilTest, OnlyYearsTheClockCanHoldAreRepresentable) {
  // Only instants between Time::min (1677-09-21 00:12:43) and Time::max (2262-04-11 23:47:16)
  // pass. So 2262-04-11 00:00 fits, and the next day and 1677-09-20 do not.
  EXPECT_TRUE(Representable(EpochSeconds(1678, 1, 1, 0, 0, 0)));
  EXPECT_TRUE(Representable(EpochSeconds(2262, 4, 11, 0, 0, 0)));
  EXPECT_FALSE(Representable(EpochSeconds(2262, 4, 12, 0, 0, 0)));
  EXPECT_FALSE(Representable(EpochSeconds(1677, 9, 20, 0, 0, 0)));
  EXPECT_FALSE(Representable(EpochSeconds(9999, 12, 31, 23, 59, 59)));
}

TEST(CivilTest, ScannerReadsExactDigitsAndFractions) {
  Scanner in("2026-12.5x");
  int year = 0, month = 0;
  std::int64_t nanos = 0;
  // A failed Digits call leaves the position unchanged, so Digits(4) still reads 2026 from the
  // start.
  EXPECT_FALSE(in.Digits(5, year)) << "a separator is not a digit";
  EXPECT_TRUE(in.Digits(4, year));
  EXPECT_FALSE(in.Accept(':'));
  EXPECT_TRUE(in.Accept('-'));
  EXPECT_TRUE(in.Digits(2, month));
  EXPECT_TRUE(in.Accept('.'));
  // A fraction is scaled to nanoseconds, so the single digit 5 gives 500000000.
  EXPECT_TRUE(in.Fraction(nanos));
  EXPECT_EQ(std::make_tuple(year, month, nanos), std::make_tuple(2026, 12, std::int64_t{500000000}));
  EXPECT_FALSE(in.Done());
  EXPECT_TRUE(in.Peek('x'));
  EXPECT_FALSE(in.Fraction(nanos)) << "a fraction needs a digit";

  Scanner longFraction("1234567891234");
  EXPECT_TRUE(longFraction.Fraction(nanos));
  EXPECT_EQ(nanos, 123456789) << "digits past the ninth are dropped";
  EXPECT_TRUE(longFraction.Done());
  int value = 0;
  EXPECT_FALSE(Scanner("1").Digits(2, value)) << "too short";
}

}  // namespace
}  // namespace kestrane::civil
