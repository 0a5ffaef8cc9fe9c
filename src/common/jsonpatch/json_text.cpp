/*
 * Implements the text routines of json_text.h. Validate runs a single-pass Validator over the
 * text, with an explicit stack of open containers so that nesting depth never becomes recursion
 * depth. The walking functions (SkipString, SkipValue, FindMember and the header's ForEachMember)
 * rely on that check and have no error paths of their own. DecodeString, CompareLiterals and the
 * Append functions convert literals into characters and back, using the encoder's HtmlEscape,
 * AppendString and AppendFloat so that rewritten scalars follow the encoder's rules.
 */
#include "common/jsonpatch/json_text.h"

#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "common/json/encode.h"
#include "common/json/utf8.h"

namespace kestrane::jsonpatch::text {
namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Returns -1 for anything that is not a hex digit. Escape uses this to reject bad input; Hex4
// assumes text that has already been checked.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A printable form of the byte at fault: 'x' for printable ASCII, otherwise its hex value.
std::string Quoted(char c) {
  const auto byte = static_cast<unsigned char>(c);
  if (byte >= 0x20 && byte < 0x7f) return Sprintf("'%s'", std::string(1, c));
  return Sprintf("byte 0x%x", static_cast<unsigned>(byte));
}

// Checks one text in one pass, with an explicit stack of open containers, so that no input can
// make it recurse.
class Validator {
 public:
  // Holds a view only, so the text must outlive Run.
  Validator(std::string_view text, DuplicateKeys keys) : s_(text), keys_(keys) {}

  // A state machine with three expectations. kValue means a value must start here, kName means a
  // member name must start, kAfterValue means a comma, a closer or the end must follow. Tracing
  // {"a":1}: '{' is pushed and kName is expected; "a" and ':' are consumed and kValue is expected;
  // 1 is read and kAfterValue is expected; '}' pops, the stack is empty, so only blanks may
  // follow.
  Error Run() {
    enum class Expect { kValue, kName, kAfterValue };
    Expect expect = Expect::kValue;
    std::vector<char> open;  // '{' or '[' per level
    objects_ = 0;
    i_ = SkipBlanks(s_, 0);
    for (;;) {
      if (expect == Expect::kValue) {
        if (i_ >= s_.size()) return EndOfInput();
        const char c = s_[i_];
        if (c == '{' || c == '[') {
          // The check runs before the push, so with kMaxDepth 1000 the 1001st nested opener fails.
          if (open.size() >= static_cast<size_t>(kMaxDepth))
            return Errorf("JSON nests deeper than %d levels at byte %d", kMaxDepth, i_);
          open.push_back(c);
          i_ = SkipBlanks(s_, i_ + 1);
          // An empty container closes immediately and never opens a name set.
          if (i_ < s_.size() && s_[i_] == (c == '{' ? '}' : ']')) {
            open.pop_back();
            ++i_;
            expect = Expect::kAfterValue;
          } else {
            if (c == '{') OpenObject();
            expect = c == '{' ? Expect::kName : Expect::kValue;
          }
          continue;
        }
        // Scalar moves i_ past the value. Blanks after it are skipped in the kAfterValue branch.
        if (Error err = Scalar()) return err;
        expect = Expect::kAfterValue;
      } else if (expect == Expect::kName) {
        if (i_ >= s_.size()) return EndOfInput();
        if (s_[i_] != '"') return Unexpected("looking for beginning of object key string");
        const size_t nameStart = i_;
        if (Error err = String()) return err;
        if (Error err = CheckName(s_.substr(nameStart, i_ - nameStart), nameStart)) return err;
        i_ = SkipBlanks(s_, i_);
        if (i_ >= s_.size()) return EndOfInput();
        if (s_[i_] != ':') return Unexpected("after object key");
        i_ = SkipBlanks(s_, i_ + 1);
        expect = Expect::kValue;
      } else {
        i_ = SkipBlanks(s_, i_);
        if (open.empty()) {
          // Anything but blanks after the top-level value fails. "1 2", for example, fails at byte
          // 2.
          if (i_ != s_.size()) return Unexpected("after top-level value");
          return nullptr;
        }
        if (i_ >= s_.size()) return EndOfInput();
        const char top = open.back();
        if (s_[i_] == ',') {
          i_ = SkipBlanks(s_, i_ + 1);
          // A closer right after a comma, as in "[1,]", then fails in the kValue or kName branch.
          expect = top == '{' ? Expect::kName : Expect::kValue;
        } else if (s_[i_] == (top == '{' ? '}' : ']')) {
          if (top == '{') CloseObject();
          open.pop_back();
          ++i_;
        } else {
          return Unexpected(top == '{' ? "after object key:value pair" : "after array element");
        }
      }
    }
  }

 private:
  // The names of the open objects, innermost last, kept only when repeated names are refused.
  // The sets are reused by later objects at the same depth.
  void OpenObject() {
    // With kAllowed no sets are kept and objects_ stays 0, so CheckName must return before it
    // indexes names_.
    if (keys_ == DuplicateKeys::kAllowed) return;
    // names_ grows only when a new depth is reached. A sibling object at the same depth reuses the
    // set cleared on close.
    if (names_.size() <= objects_) names_.emplace_back();
    ++objects_;
  }

  void CloseObject() {
    if (keys_ == DuplicateKeys::kAllowed) return;
    names_[--objects_].clear();
  }

  Error CheckName(std::string_view literal, size_t at) {
    if (keys_ == DuplicateKeys::kAllowed) return nullptr;
    std::string name = DecodeString(literal);
    // insert fails only for a repeat within the innermost open object. The same name in a parent
    // or sibling object is accepted.
    if (names_[objects_ - 1].insert(name).second) return nullptr;
    return Errorf("duplicate key %q at byte %d", name, at);
  }

  Error EndOfInput() const { return Errorf("unexpected end of JSON input at byte %d", i_); }

  Error Unexpected(std::string_view context) const {
    // Reads s_[i_], so every caller checks i_ < size first.
    return Errorf("invalid character %s %s at byte %d", Quoted(s_[i_]), context, i_);
  }

  Error Scalar() {
    const char c = s_[i_];
    if (c == '"') return String();
    if (c == '-' || IsDigit(c)) return Number();
    // Literals are matched as prefixes: "trueish" passes here and then fails on 'i' in the
    // kAfterValue branch.
    for (std::string_view literal : {"true", "false", "null"}) {
      if (s_.substr(i_, literal.size()) == literal) {
        i_ += literal.size();
        return nullptr;
      }
    }
    return Unexpected("looking for beginning of value");
  }

  // An optional minus, then either a single 0 or digits, then an optional fraction and exponent.
  // "01" reads 0 and fails on '1' afterwards; "1." and "-" fail with end of input.
  Error Number() {
    if (s_[i_] == '-') ++i_;
    if (i_ >= s_.size()) return EndOfInput();
    if (s_[i_] == '0') {
      ++i_;
    } else if (IsDigit(s_[i_])) {
      while (i_ < s_.size() && IsDigit(s_[i_])) ++i_;
    } else {
      return Unexpected("in numeric literal");
    }
    if (i_ < s_.size() && s_[i_] == '.') {
      ++i_;
      if (Error err = Digits()) return err;
    }
    if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
      ++i_;
      if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
      if (Error err = Digits()) return err;
    }
    return nullptr;
  }

  Error Digits() {
    if (i_ >= s_.size()) return EndOfInput();
    if (!IsDigit(s_[i_])) return Unexpected("in numeric literal");
    while (i_ < s_.size() && IsDigit(s_[i_])) ++i_;
    return nullptr;
  }

  Error String() {
    ++i_;  // the opening quote
    for (;;) {
      if (i_ >= s_.size()) return EndOfInput();
      const auto byte = static_cast<unsigned char>(s_[i_]);
      if (byte == '"') {
        ++i_;
        return nullptr;
      }
      // Raw control bytes below 0x20 must be escaped inside a string.
      if (byte < 0x20) return Unexpected("in string literal");
      if (byte == '\\') {
        if (Error err = Escape()) return err;
      } else if (byte < 0x80) {
        ++i_;
      } else if (Error err = Utf8Sequence()) {
        return err;
      }
    }
  }

  Error Escape() {
    ++i_;
    if (i_ >= s_.size()) return EndOfInput();
    const char c = s_[i_];
    // strchr also matches the terminating NUL of its set, hence the extra check for '\0'.
    if (std::strchr("\"\\/bfnrt", c) != nullptr && c != '\0') {
      ++i_;
      return nullptr;
    }
    if (c != 'u') return Unexpected("in string escape code");
    // The four hex digits are checked one at a time so that the error offset names the first bad
    // or missing one.
    for (int k = 1; k <= 4; ++k) {
      if (i_ + k >= s_.size()) {
        i_ += k;
        return EndOfInput();
      }
      if (HexValue(s_[i_ + k]) < 0) {
        i_ += k;
        return Unexpected("in \\u hexadecimal character escape");
      }
    }
    // Skips the 'u' and four digits. Surrogates are not paired here; DecodeString does that.
    i_ += 5;
    return nullptr;
  }

  // One multi-byte UTF-8 character: no overlong forms, no surrogates, nothing above U+10FFFF.
  Error Utf8Sequence() {
    // Reached only for bytes of 0x80 and above. The length function rejects overlong forms,
    // surrogates and values past U+10FFFF.
    const size_t length = json::Utf8SequenceLength(std::string_view(s_).substr(i_));
    if (length == 0) return InvalidUtf8();
    i_ += length;
    return nullptr;
  }

  Error InvalidUtf8() const { return Errorf("invalid UTF-8 in string literal at byte %d", i_); }

  std::string_view s_;
  DuplicateKeys keys_;
  size_t i_ = 0;
  std::vector<std::unordered_set<std::string>> names_;  // per open object
  size_t objects_ = 0;                                  // open objects
};

// Encodes a code point into 1 to 4 bytes. For example, 0xE9 gives 0xC3 0xA9. Callers pass at most
// 0x10FFFF, since Hex4 yields at most 0xFFFF and a surrogate pair at most 0x10FFFF.
void AppendUtf8(std::string& out, unsigned code) {
  if (code < 0x80) {
    out += static_cast<char>(code);
  } else if (code < 0x800) {
    out += static_cast<char>(0xC0 | (code >> 6));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else if (code < 0x10000) {
    out += static_cast<char>(0xE0 | (code >> 12));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (code >> 18));
    out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  }
}

// Expects four hex digits at `at`, as checked text guarantees; there is no bound check.
unsigned Hex4(std::string_view s, size_t at) {
  unsigned value = 0;
  for (size_t k = 0; k < 4; ++k) value = value * 16 + static_cast<unsigned>(HexValue(s[at + k]));
  return value;
}

// Compares an undecoded name literal with a decoded name, decoding only when the literal holds a
// backslash.
bool IsName(std::string_view rawName, std::string_view name) {
  if (rawName.find('\\') == std::string_view::npos) return rawName.substr(1, rawName.size() - 2) == name;
  return DecodeString(rawName) == name;
}

}  // namespace

Error Validate(std::string_view bytes, DuplicateKeys keys) { return Validator(bytes, keys).Run(); }

size_t SkipBlanks(std::string_view text, size_t pos) {
  while (pos < text.size() && IsBlank(text[pos])) ++pos;
  return pos;
}

std::string_view Trim(std::string_view text) {
  size_t begin = SkipBlanks(text, 0);
  size_t end = text.size();
  while (end > begin && IsBlank(text[end - 1])) --end;
  return text.substr(begin, end - begin);
}

// memchr jumps from quote to quote. For "a\"b" the middle quote has one backslash before it and is
// skipped; for "a\\" the last quote has two and ends the literal. An unterminated literal gives
// the size.
size_t SkipString(std::string_view text, size_t pos) {
  // A quote ends the literal unless an odd number of backslashes stands before it.
  size_t from = pos + 1;
  for (;;) {
    const void* found = std::memchr(text.data() + from, '"', text.size() - from);
    if (found == nullptr) return text.size();
    const size_t quote = static_cast<size_t>(static_cast<const char*>(found) - text.data());
    size_t backslashes = 0;
    while (quote - backslashes > pos + 1 && text[quote - backslashes - 1] == '\\') ++backslashes;
    if (backslashes % 2 == 0) return quote + 1;
    from = quote + 1;
  }
}

// A scalar ends at the first blank, comma or closer. A container ends by bracket counting, with
// strings skipped so that brackets inside them do not count. Checked text has matching brackets,
// so their kinds are not compared.
size_t SkipValue(std::string_view text, size_t pos) {
  const char first = text[pos];
  if (first == '"') return SkipString(text, pos);
  if (first != '{' && first != '[') {
    while (pos < text.size() && !IsBlank(text[pos]) && text[pos] != ',' && text[pos] != '}' && text[pos] != ']') ++pos;
    return pos;
  }
  int depth = 0;
  for (size_t i = pos; i < text.size();) {
    const char c = text[i];
    if (c == '"') {
      i = SkipString(text, i);
      continue;
    }
    if (c == '{' || c == '[') ++depth;
    else if ((c == '}' || c == ']') && --depth == 0) return i + 1;
    ++i;
  }
  // Reached only when the container never closes.
  return text.size();
}

std::string_view FindMember(std::string_view object, std::string_view name) {
  std::string_view found;
  // The walk does not stop at a match, so the last repeat of a name wins.
  ForEachMember(object, [&](std::string_view rawName, std::string_view rawValue) {
    if (IsName(rawName, name)) found = rawValue;
  });
  return found;
}

Kind KindOf(std::string_view raw) {
  // An empty view counts as null, matching LazyNode, which stores the text "null" as an empty
  // view.
  switch (raw.empty() ? 'n' : raw[0]) {
    case '{': return Kind::kObject;
    case '[': return Kind::kArray;
    case '"': return Kind::kString;
    case 't':
    case 'f': return Kind::kBoolean;
    case 'n': return Kind::kNull;
    // A '-' or a digit.
    default: return Kind::kNumber;
  }
}

std::string_view KindName(Kind kind) {
  switch (kind) {
    case Kind::kNull: return "null";
    case Kind::kBoolean: return "boolean";
    case Kind::kNumber: return "number";
    case Kind::kString: return "string";
    case Kind::kObject: return "object";
    case Kind::kArray: return "array";
  }
  return "value";
}

std::string DecodeString(std::string_view literal) {
  // Strips the quotes. Without a backslash the content already is the characters.
  const std::string_view s = literal.substr(1, literal.size() - 2);
  if (s.find('\\') == std::string_view::npos) return std::string(s);
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    if (s[i] != '\\') {
      out += s[i++];
      continue;
    }
    // Checked text always has a character after each backslash.
    const char c = s[i + 1];
    i += 2;
    switch (c) {
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'u': {
        unsigned code = Hex4(s, i);
        i += 4;
        if (code >= 0xD800 && code < 0xDC00 && i + 6 <= s.size() && s[i] == '\\' && s[i + 1] == 'u') {
          const unsigned low = Hex4(s, i + 2);
          if (low >= 0xDC00 && low < 0xE000) {
            code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
            i += 6;
          }
        }
        // When no low surrogate follows, the next escape is left for the next iteration and
        // decoded on its own.
        if (code >= 0xD800 && code < 0xE000) code = 0xFFFD;  // a lone surrogate
        AppendUtf8(out, code);
        break;
      }
      default: out += c;  // '"', '\\' and '/' stand for themselves
    }
  }
  return out;
}

int CompareLiterals(std::string_view a, std::string_view b) {
  // Without escapes the raw bytes between the quotes are the characters, so comparing them gives
  // the same order as decoding.
  if (a.find('\\') == std::string_view::npos && b.find('\\') == std::string_view::npos)
    return a.substr(1, a.size() - 2).compare(b.substr(1, b.size() - 2));
  return DecodeString(a).compare(DecodeString(b));
}

void AppendQuoted(std::string& out, std::string_view value) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (const char c : value) {
    const auto byte = static_cast<unsigned char>(c);
    if (const std::string_view escape = json::HtmlEscape(c); !escape.empty()) {
      out += escape;
    } else if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (byte >= 0x20) {
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else {
      out += "\\u00";
      out += kHex[byte >> 4];
      out += kHex[byte & 0xF];
    }
  }
  out += '"';
}

// Copies each run between escaped bytes with a single append.
void AppendEscaped(std::string& out, std::string_view raw) {
  size_t done = 0;
  for (size_t i = 0; i < raw.size(); ++i) {
    if (const std::string_view escape = json::HtmlEscape(raw[i]); !escape.empty()) {
      out.append(raw, done, i - done);
      out += escape;
      done = i + 1;
    }
  }
  out.append(raw, done, std::string_view::npos);
}

namespace {

// An integer the way the JSON library reads it: exactly when 64 bits hold it. False otherwise.
template <class Integer>
bool AppendExactInteger(std::string& out, std::string_view raw) {
  Integer value{};
  const auto [end, error] = std::from_chars(raw.data(), raw.data() + raw.size(), value);
  // The end check requires the whole text to be consumed. An overflow such as 18446744073709551616
  // fails here and goes through a double.
  if (error != std::errc() || end != raw.data() + raw.size()) return false;
  // 24 bytes hold any 64-bit integer with its sign.
  char buffer[24];
  // Reprinting normalises the text: "-0" parses as the int64 0 and prints as "0".
  out.append(buffer, std::to_chars(buffer, buffer + sizeof buffer, value).ptr);
  return true;
}

void AppendReencodedNumber(std::string& out, std::string_view raw) {
  // Only text without a fraction or an exponent can be an integer.
  if (raw.find_first_of(".eE") == std::string_view::npos) {
    const bool exact = raw[0] == '-' ? AppendExactInteger<std::int64_t>(out, raw)
                                     : AppendExactInteger<std::uint64_t>(out, raw);
    if (exact) return;
  }
  double value = 0;
  const auto [end, error] = std::from_chars(raw.data(), raw.data() + raw.size(), value);
  // Out of range: strtod gives what the library reads (zero or the nearest subnormal).
  if (error != std::errc() || end != raw.data() + raw.size()) value = std::strtod(std::string(raw).c_str(), nullptr);
  json::AppendFloat(out, value);
}

}  // namespace

void AppendReencoded(std::string& out, std::string_view raw) {
  switch (raw[0]) {
    case '"':
      if (raw.find('\\') == std::string_view::npos) json::AppendString(out, raw.substr(1, raw.size() - 2));
      else json::AppendString(out, DecodeString(raw));
      return;
    case 't':
    case 'f':
    // true, false and null are written exactly as read.
    case 'n': out += raw; return;
    default: AppendReencodedNumber(out, raw);
  }
}

}  // namespace kestrane::jsonpatch::text
