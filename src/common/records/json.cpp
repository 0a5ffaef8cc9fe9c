#include "common/records/json.h"

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <unordered_set>

#include "common/civil/civil.h"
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

// RFC 3339 with an optional fraction: 2006-01-02T15:04:05.999999999Z07:00. The offset is
// required; fields are checked against the calendar rather than normalised, so that a
// mistyped date is refused instead of becoming another one.
Error DecodeTime(const Json& j, std::chrono::system_clock::time_point& out, std::string_view where) {
  if (!j.is_string()) return TypeError(j, "time", where);
  const std::string& s = j.get_ref<const std::string&>();
  const auto cannotParse = [&] { return Errorf("parsing time %q as RFC 3339: cannot parse", s); };
  const auto outOfRange = [&](std::string_view what) { return Errorf("parsing time %q: %s out of range", s, what); };

  civil::Scanner in(s);
  int year, month, day, hour, minute, second;
  if (!(in.Digits(4, year) && in.Accept('-') && in.Digits(2, month) && in.Accept('-') && in.Digits(2, day) &&
        in.Accept('T') && in.Digits(2, hour) && in.Accept(':') && in.Digits(2, minute) && in.Accept(':') &&
        in.Digits(2, second)))
    return cannotParse();
  std::int64_t nanos = 0;
  if (in.Accept('.') && !in.Fraction(nanos)) return cannotParse();
  int offsetSeconds = 0;
  if (in.Peek('+') || in.Peek('-')) {
    const int sign = in.Accept('-') ? -1 : (in.Accept('+'), 1);
    int offsetHours, offsetMinutes;
    if (!(in.Digits(2, offsetHours) && in.Accept(':') && in.Digits(2, offsetMinutes))) return cannotParse();
    if (offsetHours > 23 || offsetMinutes > 59) return outOfRange("time zone offset");
    offsetSeconds = sign * (offsetHours * 3600 + offsetMinutes * 60);
  } else if (!in.Accept('Z') && !in.Accept('z')) {
    return cannotParse();
  }
  if (!in.Done()) return cannotParse();

  if (const std::string_view field = civil::FieldOutOfRange(year, month, day, hour, minute, second); !field.empty())
    return outOfRange(field);
  const std::int64_t seconds = civil::EpochSeconds(year, month, day, hour, minute, second, offsetSeconds);
  if (!civil::Representable(seconds)) return outOfRange("year");
  using Duration = std::chrono::system_clock::duration;
  out = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<Duration>(std::chrono::seconds(seconds) + std::chrono::nanoseconds(nanos)));
  return nullptr;
}

void EncodeTime(OrderedJson& j, std::chrono::system_clock::time_point t) {
  const civil::Fields f = civil::Split(t);
  std::string text;
  civil::AppendDateTime(text, f, '-', 'T', ':');
  civil::AppendFraction(text, static_cast<std::uint64_t>(f.nanos), 9);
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
