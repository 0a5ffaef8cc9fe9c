// The message formatter with any format and a set of arguments of every kind it prints.
#include <fuzzer/FuzzedDataProvider.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/errors/error.h"
#include "common/fields/fields.h"
#include "common/format/format.h"

namespace kestrane::fuzz {
namespace {

// Two small records described by field tables, which give the formatter a nested record, a vector
// of records and an optional double to print.
struct Inner {
  std::string Name;
  std::int64_t Count = 0;
};
constexpr auto FieldTable(const Inner*) {
  return records::Table("Inner", records::Field{"Name", "name", &Inner::Name},
                        records::Field{"Count", "count", &Inner::Count});
}

struct Outer {
  Inner First;
  std::vector<Inner> Rest;
  std::optional<double> Ratio;
};
constexpr auto FieldTable(const Outer*) {
  return records::Table("Outer", records::Field{"First", "first", &Outer::First},
                        records::Field{"Rest", "rest", &Outer::Rest}, records::Field{"Ratio", "ratio", &Outer::Ratio});
}

}  // namespace
}  // namespace kestrane::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kestrane;
  // The arguments are drawn first and the format takes whatever bytes remain, so on short inputs
  // the later values come out as zero or empty and the format may be empty.
  FuzzedDataProvider input(data, size);
  // Picks one of six argument sets in the switch below; 5 falls to the default case.
  const int arguments = input.ConsumeIntegralInRange(0, 5);
  const std::string text = input.ConsumeRandomLengthString(64);
  const std::int64_t number = input.ConsumeIntegral<std::int64_t>();
  const std::uint64_t unsignedNumber = input.ConsumeIntegral<std::uint64_t>();
  const double real = input.ConsumeFloatingPoint<double>();
  const bool flag = input.ConsumeBool();
  const char letter = input.ConsumeIntegral<char>();
  const std::chrono::nanoseconds duration(input.ConsumeIntegral<std::int64_t>());
  const std::chrono::system_clock::time_point time{std::chrono::system_clock::duration(input.ConsumeIntegral<std::int64_t>())};
  // flag also decides whether Ratio holds a value, so set and unset errors and optionals are both
  // printed.
  const Error error = flag ? NewError(text) : Error();
  const std::vector<std::string> list{text, "b"};
  const std::map<std::string, std::int64_t> map{{text, number}, {"k", 1}};
  const fuzz::Outer record{{text, number}, {{"x", -1}}, flag ? std::optional<double>(real) : std::nullopt};
  // The % keeps the sign of number, so the code lies between -69 and 69; -75 % 70 gives -5.
  const Signal signal{static_cast<int>(number % 70)};
  const std::string format = input.ConsumeRemainingBytesAsString();
  switch (arguments) {
    case 0: (void)Sprintf(format); break;
    case 1: (void)Sprintf(format, text, number, real); break;
    case 2: (void)Sprintf(format, unsignedNumber, flag, letter, error); break;
    case 3: (void)Sprintf(format, duration, time, signal); break;
    case 4: (void)Sprintf(format, list, map, record); break;
    // Mixes a pointer to the record and an optional integer with values already passed in other
    // cases.
    default: (void)Sprintf(format, &record, std::optional<std::int64_t>(number), text, real, duration); break;
  }
  return 0;
}
