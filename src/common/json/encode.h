// The JSON text of a value as this program writes it, wherever it writes JSON.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

namespace kestrane::json {

// `value` as indented JSON followed by a line feed: each nesting level indented by one more
// `indent`, one member or element per line, "key": value with one blank after the colon,
// empty objects and lists as {} and [].
//
// Texts escape '"', '\\' and control characters, and also "<", ">", "&", U+2028 and U+2029
// (as \u003c, \u003e, \u0026, \u2028, \u2029) so that the output can be embedded in HTML and
// scripts unchanged; invalid UTF-8 is replaced by U+FFFD. Integers are written exactly as
// held; fractions in their shortest decimal form that reads back to the same double, in
// exponent form only below 1e-6 or from 1e21 on ("100", "0.000001", "1e-7", "1e+21"). Values
// that JSON cannot hold (NaN, infinities, binary data) are written as null.
//
// Objects are written in the order the value holds them: sorted for nlohmann::json.
std::string EncodeIndented(const nlohmann::json& value, std::string_view indent);
std::string EncodeIndented(const nlohmann::ordered_json& value, std::string_view indent);

// The pieces of EncodeIndented, for writers that hold values as text rather than as
// nlohmann::json: a text as a string literal, and a fraction, each written as above.
void AppendString(std::string& out, std::string_view text);
void AppendFloat(std::string& out, double value);

// The escape of a byte that HTML gives a meaning to ("<", ">" and "&" as \u003c, \u003e and
// \u0026), or empty for any other byte. Every JSON text the program writes escapes them.
std::string_view HtmlEscape(char c);

}  // namespace kestrane::json
