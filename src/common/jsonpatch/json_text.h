// Reading and writing JSON texts for the patch engine, without building values: checking a
// text once, then walking over its members and elements by position. The engine keeps the
// texts it reads and never rewrites a scalar, so a number or a string comes out exactly as it
// went in.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "common/errors/error.h"

namespace kestrane::jsonpatch::text {

// Documents and patches may nest objects and arrays this deep, no deeper: every walk over a
// value recurses once per level, and the limit keeps that far from the end of the stack.
inline constexpr int kMaxDepth = 1000;

// Whether an object may hold a member name twice. A document that is written back must not:
// one of the values would be lost without a word.
enum class DuplicateKeys { kAllowed, kRefused };

// Checks that `bytes` hold exactly one JSON value, blanks around it allowed: strict RFC 8259
// syntax, valid UTF-8, at most kMaxDepth levels, and with kRefused no name twice in an object
// (names compared by their characters, escapes resolved). The error names the offending byte
// offset, for example "invalid character 'x' looking for beginning of value at byte 12" or
// "duplicate key \"a\" at byte 9". Every other function here requires text that passed this
// check.
Error Validate(std::string_view bytes, DuplicateKeys keys = DuplicateKeys::kAllowed);

inline bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The position of the first non-blank byte at or after `pos` (the size when there is none).
size_t SkipBlanks(std::string_view text, size_t pos);

// `text` without blanks at either end.
std::string_view Trim(std::string_view text);

// The position just past the string literal that starts (with its quote) at `pos`.
size_t SkipString(std::string_view text, size_t pos);

// The position just past the value that starts at `pos`.
size_t SkipValue(std::string_view text, size_t pos);

// Calls fn(rawName, rawValue) for each member of an object text, in text order; rawName is
// the quoted literal, rawValue the value without blanks around it.
template <class Fn>
void ForEachMember(std::string_view object, Fn&& fn) {
  size_t i = SkipBlanks(object, 1);
  while (i < object.size() && object[i] == '"') {
    const size_t nameEnd = SkipString(object, i);
    const size_t valueStart = SkipBlanks(object, SkipBlanks(object, nameEnd) + 1);
    const size_t valueEnd = SkipValue(object, valueStart);
    fn(object.substr(i, nameEnd - i), object.substr(valueStart, valueEnd - valueStart));
    i = SkipBlanks(object, valueEnd);
    if (object[i] == ',') i = SkipBlanks(object, i + 1);
  }
}

// Calls fn(rawValue) for each element of an array text, in order.
template <class Fn>
void ForEachElement(std::string_view array, Fn&& fn) {
  size_t i = SkipBlanks(array, 1);
  while (i < array.size() && array[i] != ']') {
    const size_t end = SkipValue(array, i);
    fn(array.substr(i, end - i));
    i = SkipBlanks(array, end);
    if (array[i] == ',') i = SkipBlanks(array, i + 1);
  }
}

// The raw value of the member of an object text whose decoded name is `name`, or an empty view
// when it has none; of a repeated name the last counts, as when the object is parsed. Reads
// only this level: the object is not taken apart.
std::string_view FindMember(std::string_view object, std::string_view name);

// The JSON kinds, told apart by the first byte of a trimmed value.
enum class Kind { kNull, kBoolean, kNumber, kString, kObject, kArray };
Kind KindOf(std::string_view raw);
// "null", "boolean", "number", "string", "object", "array".
std::string_view KindName(Kind kind);

// The characters of a string literal (quotes included in `literal`), escapes resolved; an
// escaped lone surrogate becomes U+FFFD.
std::string DecodeString(std::string_view literal);

// Compares two string literals by their decoded characters, byte by byte: <0, 0 or >0.
int CompareLiterals(std::string_view a, std::string_view b);

// Appends `value` as a string literal: quotes, backslashes and control characters escaped, and
// "<", ">" and "&" as \u003c, \u003e and \u0026.
void AppendQuoted(std::string& out, std::string_view value);

// Appends a checked literal or scalar with "<", ">" and "&" as \u escapes and everything else
// as written. Outside strings these characters never occur, so this keeps the text valid.
void AppendEscaped(std::string& out, std::string_view raw);

// Appends a checked scalar or string literal the way json::EncodeIndented writes the value that
// the JSON library reads from it: a string with its escapes resolved and escaped anew ("\/" as
// "/", "\u00e9" as "é"), an integer that 64 bits hold as it is, any other number through a
// double ("1e2" as "100", "1.50" as "1.5", -0 as "0").
void AppendReencoded(std::string& out, std::string_view raw);

}  // namespace kestrane::jsonpatch::text
