#include "common/records/json.h"

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <unordered_set>

#include "common/format/format.h"

namespace kestrane::records {
namespace json_internal {

const char* KindName(const Json& j) {
  switch (j.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::object: return "object";
    case Json::value_t::array: return "array";
    case Json::value_t::string: return "string";
    case Json::value_t::boolean: return "bool";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float: return "number";
    default: return "value";
  }
}

Error TypeError(const Json& j, std::string_view type, std::string_view where) {
  if (where.empty()) return Errorf("json: cannot unmarshal %s into value of type %s", KindName(j), type);
  return Errorf("json: cannot unmarshal %s into field %s of type %s", KindName(j), where, type);
}

bool KeyEqualsFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

namespace {

// Reads `count` decimal digits at s[at]; false when one of them is missing or not a digit.
bool ReadDigits(std::string_view s, size_t at, size_t count, int& out) {
  if (at + count > s.size()) return false;
  out = 0;
  for (size_t k = at; k < at + count; ++k) {
    if (s[k] < '0' || s[k] > '9') return false;
    out = out * 10 + (s[k] - '0');
  }
  return true;
}

bool CharAt(std::string_view s, size_t at, char c) { return at < s.size() && s[at] == c; }

}  // namespace

// RFC 3339 with an optional fraction: 2006-01-02T15:04:05.999999999Z07:00. The offset is
// required; fields are checked against the calendar rather than normalised, so that a
// mistyped date is refused instead of becoming another one.
Error DecodeTime(const Json& j, std::chrono::system_clock::time_point& out, std::string_view where) {
  if (!j.is_string()) return TypeError(j, "time", where);
  const std::string& s = j.get_ref<const std::string&>();
  const auto cannotParse = [&] { return Errorf("parsing time %q as RFC 3339: cannot parse", s); };
  const auto outOfRange = [&](std::string_view what) { return Errorf("parsing time %q: %s out of range", s, what); };

  int year, month, day, hour, minute, second;
  if (!(ReadDigits(s, 0, 4, year) && CharAt(s, 4, '-') && ReadDigits(s, 5, 2, month) && CharAt(s, 7, '-') &&
        ReadDigits(s, 8, 2, day) && CharAt(s, 10, 'T') && ReadDigits(s, 11, 2, hour) && CharAt(s, 13, ':') &&
        ReadDigits(s, 14, 2, minute) && CharAt(s, 16, ':') && ReadDigits(s, 17, 2, second)))
    return cannotParse();
  std::int64_t nanos = 0;
  size_t i = 19;
  if (CharAt(s, i, '.')) {
    ++i;
    int digits = 0;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) {
      if (digits < 9) nanos = nanos * 10 + (s[i] - '0');
      ++digits;
      ++i;
    }
    if (digits == 0) return cannotParse();
    for (; digits < 9; ++digits) nanos *= 10;
  }
  int offsetSeconds = 0;
  if (CharAt(s, i, 'Z') || CharAt(s, i, 'z')) {
    ++i;
  } else if (CharAt(s, i, '+') || CharAt(s, i, '-')) {
    int offsetHours, offsetMinutes;
    if (!(ReadDigits(s, i + 1, 2, offsetHours) && CharAt(s, i + 3, ':') && ReadDigits(s, i + 4, 2, offsetMinutes)))
      return cannotParse();
    if (offsetHours > 23 || offsetMinutes > 59) return outOfRange("time zone offset");
    offsetSeconds = (s[i] == '-' ? -1 : 1) * (offsetHours * 3600 + offsetMinutes * 60);
    i += 6;
  } else {
    return cannotParse();
  }
  if (i != s.size()) return cannotParse();

  if (month < 1 || month > 12) return outOfRange("month");
  const std::chrono::year_month_day date{std::chrono::year(year), std::chrono::month(month), std::chrono::day(day)};
  if (!date.ok()) return outOfRange("day");
  if (hour > 23) return outOfRange("hour");
  if (minute > 59) return outOfRange("minute");
  if (second > 59) return outOfRange("second");

  const std::int64_t days = std::chrono::sys_days(date).time_since_epoch().count();
  const std::int64_t seconds = days * 86400 + hour * 3600 + minute * 60 + second - offsetSeconds;
  // The clock counts nanoseconds in 64 bits: about 292 years either side of 1970.
  using Duration = std::chrono::system_clock::duration;
  constexpr std::int64_t kLimit =
      std::chrono::duration_cast<std::chrono::seconds>(Duration::max()).count() - 1;
  if (seconds < -kLimit || seconds > kLimit) return outOfRange("year");
  out = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<Duration>(std::chrono::seconds(seconds) + std::chrono::nanoseconds(nanos)));
  return nullptr;
}

void EncodeTime(OrderedJson& j, std::chrono::system_clock::time_point t) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch());
  const auto secs = std::chrono::floor<std::chrono::seconds>(ns);
  std::int64_t frac = (ns - secs).count();
  const std::time_t tt = static_cast<std::time_t>(secs.count());
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900,
                        tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string text(buf, n);
  if (frac != 0) {
    char f[16];
    std::snprintf(f, sizeof f, ".%09lld", static_cast<long long>(frac));
    std::string fraction(f);
    while (fraction.back() == '0') fraction.pop_back();
    text += fraction;
  }
  text += 'Z';
  j = text;
}

}  // namespace json_internal

namespace {

// What both readers below refuse: nesting deeper than a limit (copying, printing and comparing
// documents recurse, and a hostile file must not exhaust the stack) and, when asked, a key that
// an object already holds. Keeps the first message.
class ParseLimits {
 public:
  static constexpr size_t kMaxDepth = 512;

  explicit ParseLimits(const ParseOptions& options) : options_(options) {}

  template <class Exception>
  bool parse_error(std::size_t position, const std::string&, const Exception& ex) {
    if (message_.empty()) message_ = options_.hideText ? Sprintf("json: syntax error at byte %d", position) : ex.what();
    return false;
  }

  const std::string& message() const { return message_; }

 protected:
  bool MayOpen(size_t open) {
    if (open < kMaxDepth) return true;
    message_ = Sprintf("json: nesting exceeds %d levels", kMaxDepth);
    return false;
  }

  // For a key that the open object holds already.
  bool Repeated(const std::string& name) {
    if (!options_.rejectDuplicateKeys) return true;  // the last value counts, as JSON readers commonly do
    message_ = Sprintf("json: duplicate key %q", name);
    return false;
  }

  const ParseOptions& options_;
  std::string message_;
};

// Builds the document like nlohmann's own DOM parser, within the limits.
class BoundedDomBuilder : public ParseLimits {
 public:
  BoundedDomBuilder(Json& root, const ParseOptions& options) : ParseLimits(options), root_(root) {}

  bool null() { return Put(nullptr) != nullptr; }
  bool boolean(bool value) { return Put(value) != nullptr; }
  bool number_integer(Json::number_integer_t value) { return Put(value) != nullptr; }
  bool number_unsigned(Json::number_unsigned_t value) { return Put(value) != nullptr; }
  bool number_float(Json::number_float_t value, const Json::string_t&) { return Put(value) != nullptr; }
  bool string(Json::string_t& value) { return Put(std::move(value)) != nullptr; }
  bool binary(Json::binary_t& value) { return Put(Json::binary(std::move(value))) != nullptr; }
  bool start_object(std::size_t) { return Open(Json::object()); }
  bool start_array(std::size_t) { return Open(Json::array()); }
  bool end_object() { return Close(); }
  bool end_array() { return Close(); }

  bool key(Json::string_t& name) {
    auto& members = open_.back()->get_ref<Json::object_t&>();
    auto [at, added] = members.try_emplace(name);
    if (!added && !Repeated(name)) return false;
    member_ = &at->second;
    return true;
  }

 private:
  // Places a value where the parse stands: the root, the end of the open list, or the member
  // whose key came last. Returns where it went.
  Json* Put(Json&& value) {
    if (open_.empty()) {
      root_ = std::move(value);
      return &root_;
    }
    Json& container = *open_.back();
    if (container.is_array()) {
      container.push_back(std::move(value));
      return &container.back();
    }
    *member_ = std::move(value);
    return member_;
  }

  bool Open(Json&& empty) {
    if (!MayOpen(open_.size())) return false;
    open_.push_back(Put(std::move(empty)));
    return true;
  }

  bool Close() {
    open_.pop_back();
    return true;
  }

  Json& root_;
  std::vector<Json*> open_;  // the containers being filled, innermost last
  Json* member_ = nullptr;
};

// Follows the parse within the limits and keeps nothing but the names of the open objects.
class BoundedChecker : public ParseLimits {
 public:
  explicit BoundedChecker(const ParseOptions& options) : ParseLimits(options) {}

  bool null() { return true; }
  bool boolean(bool) { return true; }
  bool number_integer(Json::number_integer_t) { return true; }
  bool number_unsigned(Json::number_unsigned_t) { return true; }
  bool number_float(Json::number_float_t, const Json::string_t&) { return true; }
  bool string(Json::string_t&) { return true; }
  bool binary(Json::binary_t&) { return true; }
  bool start_object(std::size_t) { return Open(true); }
  bool start_array(std::size_t) { return Open(false); }
  bool end_object() { return Close(); }
  bool end_array() { return Close(); }

  bool key(Json::string_t& name) {
    if (!options_.rejectDuplicateKeys) return true;
    std::unordered_set<std::string>& names = names_[open_.back()];
    if (names.contains(name)) return Repeated(name);
    names.insert(std::move(name));
    return true;
  }

 private:
  bool Open(bool object) {
    if (!MayOpen(open_.size())) return false;
    open_.push_back(object ? objects_++ : kNotAnObject);
    if (object && names_.size() < objects_) names_.emplace_back();
    return true;
  }

  bool Close() {
    if (open_.back() != kNotAnObject) names_[--objects_].clear();
    open_.pop_back();
    return true;
  }

  static constexpr size_t kNotAnObject = SIZE_MAX;
  std::vector<size_t> open_;                          // per open container: its names, or kNotAnObject
  std::vector<std::unordered_set<std::string>> names_;  // per open object, kept for reuse
  size_t objects_ = 0;                                // open objects
};

// Runs the parse of the first value of `text` through `handler`.
template <class Handler>
Error Parse(std::string_view text, Handler& handler, const ParseOptions& options) {
  bool ok = false;
  try {
    ok = Json::sax_parse(text.begin(), text.end(), &handler, nlohmann::detail::input_format_t::json,
                         /*strict=*/false);
  } catch (const std::exception& e) {
    return options.hideText ? Errorf("json: the text does not parse") : Errorf("%s", e.what());
  }
  if (ok) return nullptr;
  if (!handler.message().empty()) return Errorf("%s", handler.message());
  return Errorf("json: unexpected end of input");
}

}  // namespace

Result<Json> ParseFirstValue(std::string_view text, const ParseOptions& options) {
  Json root;
  BoundedDomBuilder builder(root, options);
  if (Error err = Parse(text, builder, options)) return err;
  return root;
}

Error CheckFirstValue(std::string_view text, const ParseOptions& options) {
  BoundedChecker checker(options);
  return Parse(text, checker, options);
}

}  // namespace kestrane::records
