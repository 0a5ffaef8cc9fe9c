/*
 * Checks Sprintf against expected strings, with one table of got/want pairs for each area: scalar
 * verbs and flags, durations and clock times, records and containers, errors and signals, and
 * malformed format strings. Inner and Outer get FieldTable overloads that name each field, and
 * that is what lets %v and %+v print them as braced records. Outer nests Inner, so printing a
 * record inside a record is covered too. ExpectAll compares every pair and tags each failure with
 * its index, so each test is a single table of calls.
 */
#include "common/format/format.h"

#include <gtest/gtest.h>

#include <csignal>
#include <map>
#include <unordered_map>
#include <vector>

#include "common/errors/error.h"

namespace kestrane {
namespace {

using namespace std::chrono_literals;

struct Inner {
  std::string Path;
  int Mode = 0;
};
// The pointer parameter only selects this overload. Each Field pairs a display name, a lowercase
// key and a member pointer, and %+v uses the first of these as its labels (Path:, Mode:).
constexpr auto FieldTable(const Inner*) {
  using records::Field;
  return records::Table("Inner", Field{"Path", "path", &Inner::Path}, Field{"Mode", "mode", &Inner::Mode});
}

struct Outer {
  std::string Name;
  Inner File;
  std::vector<std::string> Tags;
  bool Enabled = false;
};
constexpr auto FieldTable(const Outer*) {
  using records::Field;
  return records::Table("Outer", Field{"Name", "name", &Outer::Name}, Field{"File", "file", &Outer::File},
                        Field{"Tags", "tags", &Outer::Tags}, Field{"Enabled", "enabled", &Outer::Enabled});
}

struct Case {
  std::string got;
  std::string want;
};

void ExpectAll(const std::vector<Case>& cases) {
  // The index in the failure message tells which row of a table failed, since the got and want
  // strings alone do not.
  for (size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(cases[i].got, cases[i].want) << "case " << i;
}

TEST(Sprintf, ScalarsAndVerbs) {
  ExpectAll({
      {Sprintf("%s and %s", "a", std::string("b")), "a and b"},
      {Sprintf("%d|%v|%x", 42, -7, 255), "42|-7|ff"},
      {Sprintf("%v %v", true, false), "true false"},
      {Sprintf("%v %v", 1.5, 0.1), "1.5 0.1"},
      {Sprintf("%.2f", 3.14159), "3.14"},
      {Sprintf("%q", "say \"hi\"\n"), "\"say \\\"hi\\\"\\n\""},
      {Sprintf("%x", std::string("AZ")), "415a"},
      {Sprintf("100%%"), "100%"},
      {Sprintf("%5d|%-5d|%05d", 42, 42, -42), "   42|42   |-0042"},
      {Sprintf("%v", std::uint64_t{18446744073709551615ULL}), "18446744073709551615"},
      {Sprintf("%v", 'x'), "x"},
  });
}

// Durations print the largest unit first and keep the zero lower units (15min shows as 15m0s).
// Values under a second use the largest unit that fits, with a decimal if needed: 1500us becomes
// 1.5ms. Time points print in UTC, drop the trailing zeros of the fraction, and leave the fraction
// out when it is zero.
TEST(Sprintf, DurationsAndTimes) {
  ExpectAll({
      {Sprintf("%v", 1s), "1s"},
      {Sprintf("%v", 3s), "3s"},
      {Sprintf("%v", 81s), "1m21s"},
      {Sprintf("%v", 729s), "12m9s"},
      {Sprintf("%v", 15min), "15m0s"},
      {Sprintf("%v", 1500ms), "1.5s"},
      {Sprintf("%v", 2h), "2h0m0s"},
      {Sprintf("%v", 0s), "0s"},
      {Sprintf("%v", 250ms), "250ms"},
      {Sprintf("%v", 1500us), "1.5ms"},
      {Sprintf("%v", 7ns), "7ns"},
      {Sprintf("%v", -3s), "-3s"},
      {Sprintf("%v", std::chrono::system_clock::time_point(1797222334123456789ns)),
       "2026-12-14 04:25:34.123456789 +0000 UTC"},
      {Sprintf("%v", std::chrono::system_clock::time_point(1797222334000000000ns)),
       "2026-12-14 04:25:34 +0000 UTC"},
      {Sprintf("%v", std::chrono::system_clock::time_point(1797222334120000000ns)),
       "2026-12-14 04:25:34.12 +0000 UTC"},
      // The earliest and latest instants a time holds; the earliest once overflowed.
      {Sprintf("%v", std::chrono::system_clock::time_point::min()), "1677-09-21 00:12:43.145224192 +0000 UTC"},
      {Sprintf("%v", std::chrono::system_clock::time_point::max()), "2262-04-11 23:47:16.854775807 +0000 UTC"},
      {Sprintf("%v", std::chrono::system_clock::time_point(-1ns)), "1969-12-31 23:59:59.999999999 +0000 UTC"},
  });
}

TEST(Sprintf, RecordsListsMaps) {
  Outer outer{"pkg", {"a/b.txt", 420}, {"x", "y"}, true};
  std::map<std::string, int> sorted{{"b", 2}, {"a", 1}};
  // The unordered_map is filled out of alphabetical order. The expected text shows that %v prints
  // map keys sorted for either kind of map.
  std::unordered_map<std::string, int> unsorted{{"z", 26}, {"c", 3}, {"m", 13}};
  ExpectAll({
      {Sprintf("%v", outer), "{pkg {a/b.txt 420} [x y] true}"},
      {Sprintf("%+v", outer), "{Name:pkg File:{Path:a/b.txt Mode:420} Tags:[x y] Enabled:true}"},
      {Sprintf("%v", std::vector<int>{1, 2, 3}), "[1 2 3]"},
      {Sprintf("%v", std::vector<std::string>{}), "[]"},
      {Sprintf("%v", sorted), "map[a:1 b:2]"},
      {Sprintf("%v", unsorted), "map[c:3 m:13 z:26]"},
      {Sprintf("%v", std::optional<int>{}), "<nil>"},
      {Sprintf("%v", std::optional<int>{5}), "5"},
  });
}

TEST(Sprintf, ErrorsAndSignals) {
  // A default-built Error is the null error, and both %v and %+v print it as <nil>.
  Error none;
  // An Error passed as a %v argument to Errorf becomes part of the outer text, so the result reads
  // as one line.
  Error failed = Errorf("open %s: %v", "/x", Errorf("no such file"));
  ExpectAll({
      {Sprintf("err: %v", none), "err: <nil>"},
      {Sprintf("err: %+v", none), "err: <nil>"},
      {Sprintf("err: %v", failed), "err: open /x: no such file"},
      {Sprintf("%s", failed), "open /x: no such file"},
      {Sprintf("%v|%v|%v|%v", Signal{SIGHUP}, Signal{SIGINT}, Signal{SIGQUIT}, Signal{SIGTERM}),
       "hangup|interrupt|quit|terminated"},
  });
}

// Mistakes in the format or in the argument count go into the output instead of failing. A verb
// with no argument shows MISSING, and leftover arguments are listed after EXTRA, separated by
// commas. A lone trailing percent shows NOVERB, and an unknown verb shows the argument it was
// given.
TEST(Sprintf, MissingExtraAndMalformed) {
  ExpectAll({
      {Sprintf("%s and %v"), "%!s(MISSING) and %!v(MISSING)"},
      {Sprintf("%d", 1, "two", 3), "1%!(EXTRA two, 3)"},
      {Sprintf("trailing %"), "trailing %!(NOVERB)"},
      {Sprintf("%z", 5), "%!z(5)"},
      {Sprintf("no verbs", 1), "no verbs%!(EXTRA 1)"},
      {Sprintf(""), ""},
  });
}

}  // namespace
}  // namespace kestrane
