/*
 * Writes JSON text by hand instead of with nlohmann's dump. Encoder walks a nlohmann value
 * recursively, putting one member or element on each line, and hands strings and doubles to
 * AppendString and AppendFloat, which escape and format them. AppendString copies runs of plain
 * ASCII in one append and breaks a run only where a byte needs an escape or a replacement. Both
 * EncodeIndented overloads share the Encode template.
 */
#include "common/json/encode.h"

#include <charconv>
#include <cmath>
#include <nlohmann/json.hpp>

#include "common/json/utf8.h"

namespace kestrane::json {
namespace {

constexpr char kHex[] = "0123456789abcdef";
// The UTF-8 bytes of U+FFFD, written in place of each byte that does not start a valid sequence.
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// The escape for the ASCII byte `c`, or empty when it is written as it is.
std::string_view AsciiEscape(char c) {
  switch (c) {
    case '"': return "\\\"";
    case '\\': return "\\\\";
    case '\b': return "\\b";
    case '\f': return "\\f";
    case '\n': return "\\n";
    case '\r': return "\\r";
    case '\t': return "\\t";
    default: return HtmlEscape(c);
  }
}

// Printable ASCII from 0x20 up to 0x7F that needs no escape; these bytes stay in the run copied
// unchanged.
bool PlainAscii(unsigned char c) { return c >= 0x20 && c < 0x80 && AsciiEscape(static_cast<char>(c)).empty(); }

}  // namespace

std::string_view HtmlEscape(char c) {
  switch (c) {
    case '<': return "\\u003c";
    case '>': return "\\u003e";
    case '&': return "\\u0026";
    default: return {};
  }
}

void AppendString(std::string& out, std::string_view text) {
  out += '"';
  std::size_t plain = 0;  // start of the run not yet copied
  for (std::size_t at = 0; at < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[at]);
    if (PlainAscii(c)) {
      ++at;
      continue;
    }
    std::string_view escape;
    std::size_t length = 1;
    const char control[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
    if (c < 0x80) {
      escape = AsciiEscape(static_cast<char>(c));
      if (escape.empty()) escape = std::string_view(control, sizeof control);
    } else if ((length = Utf8SequenceLength(text.substr(at))) == 0) {
      escape = kReplacement;
      length = 1;
    } else if (length == 3 && text.compare(at, 3, "\xE2\x80\xA8") == 0) {
      escape = "\\u2028";
    } else if (length == 3 && text.compare(at, 3, "\xE2\x80\xA9") == 0) {
      escape = "\\u2029";
    }
    if (!escape.empty()) {
      out.append(text, plain, at - plain);
      out += escape;
      // The run restarts after the escaped bytes, so they are never copied raw.
      plain = at + length;
    }
    at += length;
  }
  // Copies the run that is still pending at the end of the text, which is the whole text when
  // nothing needed escaping.
  out.append(text, plain, std::string_view::npos);
  out += '"';
}

void AppendFloat(std::string& out, double value) {
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  const double magnitude = std::fabs(value);
  // Exponent form is used only below 1e-6 or from 1e21 on; zero stays in fixed form. With a format
  // but no precision, to_chars writes the shortest text that reads back to the same double.
  const bool exponent = magnitude != 0 && (magnitude < 1e-6 || magnitude >= 1e21);
  char buffer[40];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value,
                                    exponent ? std::chars_format::scientific : std::chars_format::fixed);
  std::string_view text(buffer, static_cast<std::size_t>(result.ptr - buffer));
  // A negative exponent has no leading zero: 1e-7, not 1e-07.
  const std::size_t e = text.find("e-0");
  if (e != std::string_view::npos) {
    out.append(text.substr(0, e + 2));
    out.append(text.substr(e + 3));
  } else {
    out.append(text);
  }
}

namespace {

template <class T>
void AppendChars(std::string& out, T value) {
  char buffer[32];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  out.append(buffer, result.ptr);
}

template <class Json>
class Encoder {
 public:
  Encoder(std::string& out, std::string_view indent) : out_(out), indent_(indent) {}

  // Switches on nlohmann's type tag; null, discarded and binary values all become null.
  void Value(const Json& value, int depth) {
    switch (value.type()) {
      case nlohmann::detail::value_t::object: return Object(value, depth);
      case nlohmann::detail::value_t::array: return Array(value, depth);
      case nlohmann::detail::value_t::string:
        return AppendString(out_, value.template get_ref<const typename Json::string_t&>());
      case nlohmann::detail::value_t::boolean: out_ += value.template get<bool>() ? "true" : "false"; return;
      case nlohmann::detail::value_t::number_integer:
        return AppendChars(out_, value.template get<typename Json::number_integer_t>());
      case nlohmann::detail::value_t::number_unsigned:
        return AppendChars(out_, value.template get<typename Json::number_unsigned_t>());
      case nlohmann::detail::value_t::number_float:
        return AppendFloat(out_, value.template get<typename Json::number_float_t>());
      default: out_ += "null"; return;
    }
  }

 private:
  void Object(const Json& value, int depth) {
    // Empty containers stay on one line, without the line feeds that Separate and Close would add.
    if (value.empty()) {
      out_ += "{}";
      return;
    }
    out_ += '{';
    bool first = true;
    for (auto it = value.begin(); it != value.end(); ++it) {
      // Each member goes on its own line at depth+1, and every one but the first is preceded by a
      // comma. Close then puts the bracket back at the parent's depth. With indent "  ", {"a":1}
      // gives {, then a line "  "a": 1", then }.
      Separate(first, depth + 1);
      // Keys are escaped exactly like string values.
      AppendString(out_, it.key());
      out_ += ": ";
      Value(it.value(), depth + 1);
    }
    Close('}', depth);
  }

  void Array(const Json& value, int depth) {
    if (value.empty()) {
      out_ += "[]";
      return;
    }
    out_ += '[';
    bool first = true;
    for (const Json& element : value) {
      Separate(first, depth + 1);
      Value(element, depth + 1);
    }
    Close(']', depth);
  }

  void Separate(bool& first, int depth) {
    if (!first) out_ += ',';
    first = false;
    NewLine(depth);
  }

  void Close(char bracket, int depth) {
    NewLine(depth);
    out_ += bracket;
  }

  void NewLine(int depth) {
    out_ += '\n';
    for (int i = 0; i < depth; ++i) out_ += indent_;
  }

  std::string& out_;
  std::string_view indent_;
};

template <class Json>
std::string Encode(const Json& value, std::string_view indent) {
  std::string out;
  Encoder<Json>(out, indent).Value(value, 0);
  // The final line feed follows only the whole value; nested values end without one.
  out += '\n';
  return out;
}

}  // namespace

std::string EncodeIndented(const nlohmann::json& value, std::string_view indent) { return Encode(value, indent); }

std::string EncodeIndented(const nlohmann::ordered_json& value, std::string_view indent) {
  return Encode(value, indent);
}

}  // namespace kestrane::json
