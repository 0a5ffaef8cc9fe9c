// The printf-style message formatter behind every message, log line and status text.
//
// Verbs: %s %d %v %+v %q %x %%, plus %f %e %g for floats. "%v" prints a value's default text
// form, "%+v" its detailed form. Types join in three ways, tried in this order:
//   - a member `void FormatTo(std::string& out, const FormatSpec& spec) const`;
//   - a free function `void FormatValue(std::string& out, const T& value, const FormatSpec&)`
//     found by argument-dependent lookup;
//   - a field table (common/fields/fields.h): printed as {v1 v2} or, with %+v, {Name:v1 ...}.
// Missing arguments print "%!v(MISSING)", extra ones "%!(EXTRA v1, v2)"; nothing here throws.
#pragma once

#include <algorithm>
#include <array>
#include <chrono>
#include <concepts>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <ranges>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/fields/fields.h"

namespace kestrane {

// What one placeholder asks for: "%-08.3+v" and the like.
struct FormatSpec {
  char verb = 'v';
  bool plus = false;   // detailed form
  bool minus = false;  // pad on the right
  bool zero = false;   // pad numbers with zeros
  bool sharp = false;  // alternate form (%#x)
  int width = -1;
  int precision = -1;
};

template <class T>
concept SelfFormatting = requires(const T& v, std::string& out, const FormatSpec& s) {
  v.FormatTo(out, s);
};

template <class T>
concept AdlFormatting = requires(const T& v, std::string& out, const FormatSpec& s) {
  FormatValue(out, v, s);
};

// A signal as the formatter names it: "hangup", "interrupt", "quit", "terminated".
struct Signal {
  int number = 0;
  void FormatTo(std::string& out, const FormatSpec& spec) const;
};

namespace format_internal {

void AppendInteger(std::string& out, std::int64_t v, const FormatSpec& spec);
void AppendUnsigned(std::string& out, std::uint64_t v, const FormatSpec& spec);
void AppendFloat(std::string& out, double v, const FormatSpec& spec);
void AppendString(std::string& out, std::string_view v, const FormatSpec& spec);
void AppendBool(std::string& out, bool v);
void AppendDuration(std::string& out, std::chrono::nanoseconds d);
void AppendTime(std::string& out, std::chrono::system_clock::time_point t);
void AppendPointer(std::string& out, const void* p);

template <class T>
concept StringLike = std::is_convertible_v<const T&, std::string_view>;

template <class T>
struct IsDuration : std::false_type {};
template <class R, class P>
struct IsDuration<std::chrono::duration<R, P>> : std::true_type {};

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <class T>
concept MapLike = std::ranges::range<T> && requires {
  typename T::key_type;
  typename T::mapped_type;
};

template <class T>
void AppendValue(std::string& out, const T& v, const FormatSpec& spec);

template <class Map>
void AppendMap(std::string& out, const Map& m, const FormatSpec& spec) {
  std::vector<const typename Map::value_type*> entries;
  for (const auto& e : m) entries.push_back(&e);
  if constexpr (!std::is_same_v<Map, std::map<typename Map::key_type, typename Map::mapped_type>>) {
    std::sort(entries.begin(), entries.end(), [](auto* a, auto* b) { return a->first < b->first; });
  }
  out += "map[";
  bool first = true;
  for (const auto* e : entries) {
    if (!first) out += ' ';
    first = false;
    AppendValue(out, e->first, spec);
    out += ':';
    AppendValue(out, e->second, spec);
  }
  out += ']';
}

template <class Range>
void AppendList(std::string& out, const Range& r, const FormatSpec& spec) {
  out += '[';
  bool first = true;
  for (const auto& e : r) {
    if (!first) out += ' ';
    first = false;
    AppendValue(out, e, spec);
  }
  out += ']';
}

template <class R>
void AppendRecord(std::string& out, const R& r, const FormatSpec& spec) {
  out += '{';
  bool first = true;
  records::ForEachField(r, [&](const auto& field, const auto& value) {
    if (!first) out += ' ';
    first = false;
    if (spec.plus) {
      out += field.name;
      out += ':';
    }
    AppendValue(out, value, spec);
  });
  out += '}';
}

// The default form of every printable type; width and padding are applied by the caller.
template <class T>
void AppendValue(std::string& out, const T& v, const FormatSpec& spec) {
  if constexpr (SelfFormatting<T>) {
    v.FormatTo(out, spec);
  } else if constexpr (AdlFormatting<T>) {
    FormatValue(out, v, spec);
  } else if constexpr (std::is_same_v<T, bool>) {
    AppendBool(out, v);
  } else if constexpr (std::is_same_v<T, char>) {
    if (spec.verb == 'd' || spec.verb == 'x')
      AppendInteger(out, static_cast<unsigned char>(v), spec);
    else
      out += v;
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    AppendInteger(out, v, spec);
  } else if constexpr (std::is_integral_v<T>) {
    AppendUnsigned(out, v, spec);
  } else if constexpr (std::is_enum_v<T>) {
    AppendInteger(out, static_cast<std::int64_t>(v), spec);
  } else if constexpr (std::is_floating_point_v<T>) {
    AppendFloat(out, static_cast<double>(v), spec);
  } else if constexpr (StringLike<T>) {
    AppendString(out, std::string_view(v), spec);
  } else if constexpr (IsDuration<T>::value) {
    AppendDuration(out, std::chrono::duration_cast<std::chrono::nanoseconds>(v));
  } else if constexpr (std::is_same_v<T, std::chrono::system_clock::time_point>) {
    AppendTime(out, v);
  } else if constexpr (IsOptional<T>::value) {
    if (v) AppendValue(out, *v, spec);
    else out += "<nil>";
  } else if constexpr (std::is_same_v<T, std::nullptr_t>) {
    out += "<nil>";
  } else if constexpr (std::is_pointer_v<T>) {
    if (v == nullptr) out += "<nil>";
    else if (spec.plus || spec.verb != 'v') AppendPointer(out, v);
    else {
      out += '&';
      AppendValue(out, *v, spec);
    }
  } else if constexpr (records::Record<T>) {
    AppendRecord(out, v, spec);
  } else if constexpr (MapLike<T>) {
    AppendMap(out, v, spec);
  } else if constexpr (std::ranges::range<T>) {
    AppendList(out, v, spec);
  } else {
    static_assert(sizeof(T) == 0, "no printed form for this type");
  }
}

// One argument, type-erased so that the format loop is compiled once.
struct Arg {
  const void* value;
  void (*append)(std::string& out, const void* value, const FormatSpec& spec);
  bool numeric;
};

template <class T>
Arg MakeArg(const T& v) {
  using U = std::decay_t<T>;
  return Arg{&v,
             [](std::string& out, const void* p, const FormatSpec& spec) {
               AppendValue(out, *static_cast<const T*>(p), spec);
             },
             std::is_arithmetic_v<U> && !std::is_same_v<U, bool>};
}

void FormatInto(std::string& out, std::string_view format, std::span<const Arg> args);

}  // namespace format_internal

// Appends the formatted text to `out`.
template <class... Args>
void AppendF(std::string& out, std::string_view format, const Args&... args) {
  const std::array<format_internal::Arg, sizeof...(Args)> list{format_internal::MakeArg(args)...};
  format_internal::FormatInto(out, format, list);
}

// Returns the formatted text.
template <class... Args>
std::string Sprintf(std::string_view format, const Args&... args) {
  std::string out;
  AppendF(out, format, args...);
  return out;
}

// The "%v" form of one value.
template <class T>
std::string ToString(const T& value) {
  std::string out;
  format_internal::AppendValue(out, value, FormatSpec{});
  return out;
}

}  // namespace kestrane
