/*
 * Compiles a template text into a list of pieces and renders it. Parse cuts the text at each "{{"
 * and "}}", applies the trim markers, and refuses markup in literal text and anything but comments
 * and member chains. It records each piece with the line it starts on. Execute walks the pieces in
 * order: it copies literals and, for each action, follows the member path down the JSON data,
 * turns the value into text with Printable and escapes it with EscapeHTML. Errors from either step
 * name the template and the line.
 */
#include "common/template/template.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <exception>
#include <nlohmann/json.hpp>

namespace kestrane::templates {
namespace {

constexpr std::string_view kOpen = "{{";
constexpr std::string_view kClose = "}}";

// The blanks that trim markers remove: space, tab, carriage return and newline, and no other white
// space.
bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string_view TrimLeft(std::string_view text) {
  while (!text.empty() && IsBlank(text.front())) text.remove_prefix(1);
  return text;
}

std::string_view TrimRight(std::string_view text) {
  while (!text.empty() && IsBlank(text.back())) text.remove_suffix(1);
  return text;
}

int CountLines(std::string_view text) { return static_cast<int>(std::count(text.begin(), text.end(), '\n')); }

bool IsIdentifierChar(char c, bool first) {
  const unsigned char u = static_cast<unsigned char>(c);
  // Bytes of 0x80 and above count as letters, so UTF-8 names pass without decoding; a digit may
  // not come first.
  return c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || u >= 0x80 ||
         (!first && c >= '0' && c <= '9');
}

bool IsIdentifier(std::string_view name) {
  if (name.empty() || !IsIdentifierChar(name.front(), true)) return false;
  return std::all_of(name.begin() + 1, name.end(), [](char c) { return IsIdentifierChar(c, false); });
}

// The member names of ".a.b.c" (none for "."), or false when `body` is not such a chain.
bool ParseChain(std::string_view body, std::vector<std::string>& path) {
  // The path is appended to, not cleared. ".a.b" gives a and b; "..a", ".a." and ".1a" fail
  // because a name is empty or starts with a digit.
  if (body == ".") return true;
  if (body.empty() || body.front() != '.') return false;
  body.remove_prefix(1);
  for (;;) {
    const std::size_t dot = body.find('.');
    const std::string_view name = body.substr(0, dot);
    if (!IsIdentifier(name)) return false;
    path.emplace_back(name);
    if (dot == std::string_view::npos) return true;
    body.remove_prefix(dot + 1);
  }
}

// Markup would give an inserted value an HTML context other than plain text (an attribute, a
// script, a URL), and only the plain-text escaping is implemented.
bool HasMarkup(std::string_view literal) {
  for (std::size_t at = literal.find('<'); at != std::string_view::npos; at = literal.find('<', at + 1)) {
    // A "<" at the end, or followed by a blank, digit or other sign, as in "a < b" or "<3", is
    // plain text; only a letter, "/", "!" or "?" after it opens a tag, comment or declaration.
    if (at + 1 == literal.size()) return false;
    const char next = literal[at + 1];
    if (next == '/' || next == '!' || next == '?' || (next >= 'a' && next <= 'z') || (next >= 'A' && next <= 'Z'))
      return true;
  }
  return false;
}

std::string ChainText(const std::vector<std::string>& path) {
  if (path.empty()) return ".";
  std::string text;
  for (const std::string& name : path) text += "." + name;
  return text;
}

// `value` in plain decimal, with as few digits as read back to the same double: 100000 and
// 0.0001 rather than 1e+05 and 1e-04, for values that end up in paths and addresses.
std::string PlainDecimal(double value) {
  if (!std::isfinite(value)) return Sprintf("%v", value);  // JSON holds none; kept for safety
  char buffer[32];
  // Without a precision, to_chars gives the shortest digits that read back to the same double, in
  // d.ddde±xx form.
  const auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  if (error != std::errc()) return Sprintf("%v", value);
  // d.ddde±x: the digits and where the decimal point goes among them.
  const std::string_view text(buffer, static_cast<std::size_t>(end - buffer));
  const std::size_t e = text.find('e');
  std::string_view mantissa = text.substr(0, e);
  std::string out;
  if (mantissa.front() == '-') {
    out += '-';
    mantissa.remove_prefix(1);
  }
  std::string digits;
  for (char c : mantissa) {
    if (c != '.') digits += c;
  }
  int exponent = 0;
  // from_chars does not accept a leading "+", so it is skipped; a "-" it reads itself.
  std::from_chars(text.data() + e + 1 + (text[e + 1] == '+' ? 1 : 0), text.data() + text.size(), exponent);
  // For 1.5e+00 the digits are "15" and point is 1, giving "1.5"; for 1e+05, digits "1" and point
  // 6, giving "100000"; for 1e-04, point -3, giving "0.0001"; 0e+00 gives "0".
  const long point = static_cast<long>(exponent) + 1;  // digits before the decimal point
  const long count = static_cast<long>(digits.size());
  if (point <= 0) {
    out += "0." + std::string(static_cast<std::size_t>(-point), '0') + digits;
  } else if (point >= count) {
    out += digits + std::string(static_cast<std::size_t>(point - count), '0');
  } else {
    out += digits.substr(0, static_cast<std::size_t>(point)) + "." + digits.substr(static_cast<std::size_t>(point));
  }
  return out;
}

// The text form of a value that an action inserts, before escaping.
Result<std::string> Printable(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::string:
      return value.get_ref<const std::string&>();
    case nlohmann::json::value_t::number_integer:
      // Signed and unsigned integers are each read in their own type, so a value above the int64
      // range keeps all its digits.
      return std::to_string(value.get<std::int64_t>());
    case nlohmann::json::value_t::number_unsigned:
      return std::to_string(value.get<std::uint64_t>());
    case nlohmann::json::value_t::number_float:
      return PlainDecimal(value.get<double>());
    case nlohmann::json::value_t::boolean:
      return std::string(value.get<bool>() ? "true" : "false");
    case nlohmann::json::value_t::null:
      // Null inserts nothing; objects and arrays fall to the default and fail.
      return std::string();
    default:
      return Errorf("cannot insert a value of type %s", value.type_name());
  }
}

}  // namespace

std::string EscapeHTML(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '&': out += "&amp;"; break;
      case '\'': out += "&#39;"; break;
      case '"': out += "&#34;"; break;
      case '+': out += "&#43;"; break;
      case '\0': out += "\xEF\xBF\xBD"; break;  // U+FFFD: a NUL has no place in HTML text
      default: out += c;
    }
  }
  return out;
}

Result<Template> Template::Parse(std::string name, std::string_view text) {
  Template parsed(std::move(name));
  // Every parse error carries the line where the failing action starts, or where the literal text
  // before it starts.
  const auto fail = [&](int line, std::string_view reason) {
    return Errorf("template: %s:%d: %s", parsed.name_, line, reason);
  };
  int line = 1;
  // Set by a "-}}" or a comment ending in " -": the next literal loses its leading blanks.
  bool trimNext = false;
  std::size_t pos = 0;
  for (;;) {
    const std::size_t open = text.find(kOpen, pos);
    const std::string_view raw = text.substr(pos, open == std::string_view::npos ? std::string_view::npos : open - pos);
    // "{{-" is a trim marker only when a blank follows; in "{{-3}}" the minus stays in the body.
    const bool trimBefore =
        open != std::string_view::npos && text.substr(open + kOpen.size()).starts_with("-") &&
        open + kOpen.size() + 1 < text.size() && IsBlank(text[open + kOpen.size() + 1]);
    std::string_view literal = trimNext ? TrimLeft(raw) : raw;
    if (trimBefore) literal = TrimRight(literal);
    // The markup check sees the literal after trimming, as it will be emitted.
    if (HasMarkup(literal)) return fail(line, "HTML markup is outside the supported template subset");
    if (!literal.empty()) parsed.pieces_.push_back(Piece{false, std::string(literal), {}, line});
    // Lines are counted in the untrimmed text, so trimmed newlines still advance the line number.
    line += CountLines(raw);
    if (open == std::string_view::npos) return parsed;

    // A trim marker moves the body past the "-" and its blank.
    const std::size_t bodyStart = open + kOpen.size() + (trimBefore ? 2 : 0);
    std::size_t close;
    if (TrimLeft(text.substr(bodyStart)).starts_with("/*")) {
      const std::size_t commentEnd = text.find("*/", bodyStart);
      if (commentEnd == std::string_view::npos) return fail(line, "unclosed comment");
      close = text.find(kClose, commentEnd + 2);
      if (close == std::string_view::npos) return fail(line, "unclosed action");
      std::string_view rest = TrimRight(text.substr(commentEnd + 2, close - commentEnd - 2));
      if (rest.ends_with("-")) rest.remove_suffix(1);
      if (!TrimLeft(rest).empty()) return fail(line, "comment ends before closing delimiter");
      // Unlike an action, a comment's right trim marker is recognized only after a space, not
      // after a tab or newline.
      trimNext = text.substr(commentEnd + 2, close - commentEnd - 2).ends_with(" -");
    } else {
      close = text.find(kClose, bodyStart);
      if (close == std::string_view::npos) return fail(line, "unclosed action");
      std::string_view body = text.substr(bodyStart, close - bodyStart);
      // "{{.a-}}" is not trimmed: the "-" needs a blank before it, and ".a-" then fails as a
      // chain.
      trimNext = body.size() >= 2 && body.back() == '-' && IsBlank(body[body.size() - 2]);
      if (trimNext) body.remove_suffix(1);
      body = TrimRight(TrimLeft(body));
      Piece action{true, {}, {}, line};
      // A body of only blanks, as in "{{ }}", is refused before the chain check.
      if (body.empty()) return fail(line, "missing value for command");
      if (!ParseChain(body, action.path)) {
        return fail(line, Sprintf("unsupported action {{%s}}: only {{.}} and member names like {{.a.b}} are supported",
                                  body));
      }
      parsed.pieces_.push_back(std::move(action));
    }
    // Newlines inside the action or comment are counted too, so the next piece gets its right
    // line.
    line += CountLines(text.substr(open, close - open));
    pos = close + kClose.size();
  }
}

Result<std::string> Template::Execute(const nlohmann::json& data) const {
  try {
    std::string out;
    for (const Piece& piece : pieces_) {
      if (!piece.action) {
        out += piece.literal;
        continue;
      }
      // The message names the template, the action's line and its chain, such as <.a.b>.
      const auto fail = [&](const Error& reason) {
        return Errorf("template: %s:%d: executing %q at <%s>: %v", name_, piece.line, name_, ChainText(piece.path),
                      reason);
      };
      const nlohmann::json* value = &data;
      for (const std::string& member : piece.path) {
        // Each step needs an object: {{.a.b}} on {"a": 1} fails at b, naming number as the type.
        if (!value->is_object()) {
          return fail(Errorf("can't evaluate field %s in a value of type %s", member, value->type_name()));
        }
        const auto found = value->find(member);
        if (found == value->end()) return fail(Errorf("map has no entry for key %q", member));
        // value points into data, so the walk copies nothing until Printable makes the text.
        value = &*found;
      }
      Result<std::string> text = Printable(*value);
      if (!text.ok()) return fail(text.error());
      out += EscapeHTML(*text);
    }
    return out;
  } catch (const std::exception& e) {
    return Errorf("template: %s: %s", name_, e.what());
  }
}

}  // namespace kestrane::templates
