/*
 * Holds the formatter's runtime: helpers that append one value of a basic type to a growing
 * string, the padding step, and FormatInto, which walks a format string. AppendF wraps each
 * argument in an Arg. FormatInto parses each placeholder into a FormatSpec and calls that Arg's
 * append, which reaches AppendValue and then these helpers. Pad then measures only the text
 * appended since that placeholder began. Faults in the format or argument count become "%!"
 * markers in the output instead of failures.
 */
#include "common/format/format.h"

#include <charconv>
#include <csignal>
#include <cstdio>
#include <ctime>

#include "common/civil/civil.h"

namespace kestrane {

// The one table of signal names, as common tooling prints them.
void Signal::FormatTo(std::string& out, const FormatSpec&) const {
  switch (number) {
    case SIGHUP: out += "hangup"; return;
    case SIGINT: out += "interrupt"; return;
    case SIGQUIT: out += "quit"; return;
    case SIGILL: out += "illegal instruction"; return;
    case SIGABRT: out += "aborted"; return;
    case SIGBUS: out += "bus error"; return;
    case SIGFPE: out += "floating point exception"; return;
    case SIGKILL: out += "killed"; return;
    case SIGSEGV: out += "segmentation fault"; return;
    case SIGPIPE: out += "broken pipe"; return;
    case SIGALRM: out += "alarm clock"; return;
    case SIGTERM: out += "terminated"; return;
    case SIGUSR1: out += "user defined signal 1"; return;
    case SIGUSR2: out += "user defined signal 2"; return;
    // Any number not listed, including the 0 of a default Signal, prints as "signal <n>".
    default: out += "signal "; out += std::to_string(number); return;
  }
}

namespace format_internal {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

// Digits are collected least significant first and emitted in reverse; 16 slots fit the 16 nibbles
// of a 64-bit value, and the do-while makes 0 print "0". Example: 0x2a fills "a2" and appends
// "2a".
void AppendHex(std::string& out, std::uint64_t v) {
  char buf[16];
  int n = 0;
  do {
    buf[n++] = kHexDigits[v & 0xf];
    v >>= 4;
  } while (v != 0);
  while (n > 0) out += buf[--n];
}

void AppendQuoted(std::string& out, std::string_view s) {
  out += '"';
  for (size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        // Other control bytes and DEL become two-digit hex escapes, e.g. 0x1b gives "\x1b"; bytes
        // from 0x80 up pass through, so UTF-8 text stays readable.
        if (c < 0x20 || c == 0x7f) {
          out += "\\x";
          out += kHexDigits[c >> 4];
          out += kHexDigits[c & 0xf];
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
}

// Counts characters, not bytes, so that padding lines up for UTF-8 text.
size_t DisplayWidth(std::string_view s) {
  size_t n = 0;
  for (char c : s)
    if ((static_cast<unsigned char>(c) & 0xc0) != 0x80) ++n;
  return n;
}

// Width -1 means no padding. Example: "%5d" of 42 measures 2, fills 3 and gives "   42"; "%05d" of
// -42 inserts after the sign and gives "-0042"; "%-5d" appends the spaces instead. Zeros apply
// only to arguments marked numeric.
void Pad(std::string& out, size_t start, const FormatSpec& spec, bool numeric) {
  if (spec.width < 0) return;
  const size_t len = DisplayWidth(std::string_view(out).substr(start));
  if (len >= static_cast<size_t>(spec.width)) return;
  const size_t fill = spec.width - len;
  if (spec.minus) {
    out.append(fill, ' ');
  } else if (spec.zero && numeric) {
    // Zeros go after a sign.
    size_t at = start;
    if (at < out.size() && (out[at] == '-' || out[at] == '+')) ++at;
    out.insert(at, fill, '0');
  } else {
    out.insert(start, fill, ' ');
  }
}


}  // namespace

void AppendInteger(std::string& out, std::int64_t v, const FormatSpec& spec) {
  if (spec.verb == 'x') {
    if (v < 0) {
      out += '-';
      // Negating in unsigned arithmetic avoids signed overflow for the most negative value: -2^63
      // prints "-8000000000000000".
      AppendHex(out, 0 - static_cast<std::uint64_t>(v));
    } else {
      AppendHex(out, static_cast<std::uint64_t>(v));
    }
    return;
  }
  // Only "%+d" adds the sign; "%+v" of an integer does not.
  if (spec.plus && spec.verb == 'd' && v >= 0) out += '+';
  char buf[24];
  // 24 bytes hold the longest 64-bit integer text, 20 characters with its sign.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, end);
}

void AppendUnsigned(std::string& out, std::uint64_t v, const FormatSpec& spec) {
  if (spec.verb == 'x') {
    AppendHex(out, v);
    return;
  }
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, end);
}

void AppendFloat(std::string& out, double v, const FormatSpec& spec) {
  char buf[64];
  // Any float verb or any precision goes through snprintf, with precision 6 by default and "%v"
  // mapped to fixed notation, so "%.2v" of 3.14159 gives "3.14"; a plain "%v" takes to_chars'
  // shortest round-trip form.
  if (spec.verb == 'f' || spec.verb == 'e' || spec.verb == 'g' || spec.precision >= 0) {
    const int precision = spec.precision >= 0 ? spec.precision : 6;
    const char conv = spec.verb == 'e' ? 'e' : spec.verb == 'g' ? 'g' : 'f';
    char pattern[] = {'%', '.', '*', conv, '\0'};
    const int n = std::snprintf(buf, sizeof buf, pattern, precision, v);
    // snprintf returns the untruncated length, so the copy is clamped to what the buffer holds
    // before its terminator.
    if (n > 0) out.append(buf, std::min<size_t>(n, sizeof buf - 1));
    return;
  }
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, end);
}

void AppendString(std::string& out, std::string_view v, const FormatSpec& spec) {
  if (spec.verb == 'q') {
    AppendQuoted(out, v);
  } else if (spec.verb == 'x') {
    for (char c : v) {
      out += kHexDigits[static_cast<unsigned char>(c) >> 4];
      out += kHexDigits[static_cast<unsigned char>(c) & 0xf];
    }
  } else if (spec.precision >= 0 && static_cast<size_t>(spec.precision) < v.size()) {
    // Precision cuts by bytes: "%.3s" of "abcdef" gives "abc".
    out += v.substr(0, spec.precision);
  } else {
    out += v;
  }
}

void AppendBool(std::string& out, bool v) { out += v ? "true" : "false"; }

// The compact duration form: "1h2m3.5s", "1.5ms", "0s".
void AppendDuration(std::string& out, std::chrono::nanoseconds d) {
  std::int64_t ns = d.count();
  if (ns == 0) {
    out += "0s";
    return;
  }
  const bool negative = ns < 0;
  const std::uint64_t u = negative ? 0 - static_cast<std::uint64_t>(ns) : ns;
  if (negative) out += '-';
  if (u < 1000000000ULL) {
    // Below one second: the largest of ns, µs, ms that keeps an integer part.
    if (u < 1000ULL) {
      out += std::to_string(u);
      out += "ns";
    } else if (u < 1000000ULL) {
      out += std::to_string(u / 1000);
      civil::AppendFraction(out, u % 1000, 3);
      out += "µs";
    } else {
      out += std::to_string(u / 1000000);
      civil::AppendFraction(out, u % 1000000, 6);
      out += "ms";
    }
    return;
  }
  // Hours do not wrap at 24. Example: 3723.5 s gives hours 1, minutes 2, seconds 3, so "1h2m3",
  // then the leftover nanoseconds and "s". Minutes print whenever hours do, so 3605 s gives
  // "1h0m5" and then the fraction.
  const std::uint64_t totalSeconds = u / 1000000000ULL;
  const std::uint64_t hours = totalSeconds / 3600;
  const std::uint64_t minutes = (totalSeconds / 60) % 60;
  const std::uint64_t seconds = totalSeconds % 60;
  if (hours > 0) {
    out += std::to_string(hours);
    out += 'h';
  }
  if (hours > 0 || minutes > 0) {
    out += std::to_string(minutes);
    out += 'm';
  }
  out += std::to_string(seconds);
  civil::AppendFraction(out, u % 1000000000ULL, 9);
  out += 's';
}

void AppendTime(std::string& out, std::chrono::system_clock::time_point t) {
  const civil::Fields f = civil::Split(t);
  civil::AppendDateTime(out, f, '-', ' ', ':');
  civil::AppendFraction(out, static_cast<std::uint64_t>(f.nanos), 9);
  out += " +0000 UTC";
}

void AppendPointer(std::string& out, const void* p) {
  out += "0x";
  AppendHex(out, reinterpret_cast<std::uintptr_t>(p));
}

// `next` counts the arguments consumed; `i` scans the format.
void FormatInto(std::string& out, std::string_view format, std::span<const Arg> args) {
  size_t next = 0;
  size_t i = 0;
  const size_t n = format.size();
  while (i < n) {
    const size_t pct = format.find('%', i);
    if (pct == std::string_view::npos) {
      out.append(format.substr(i));
      break;
    }
    out.append(format.substr(i, pct - i));
    i = pct + 1;
    // A "%" at the very end prints "%!(NOVERB)".
    if (i >= n) {
      out += "%!(NOVERB)";
      break;
    }
    FormatSpec spec;
    // Flags may come in any order and repeat; spaces are skipped and recorded nowhere.
    for (; i < n; ++i) {
      const char c = format[i];
      if (c == '+') spec.plus = true;
      else if (c == '-') spec.minus = true;
      else if (c == '0') spec.zero = true;
      else if (c == '#') spec.sharp = true;
      else if (c == ' ') continue;
      else break;
    }
    // When no digit follows, `into` keeps its value, so width stays -1. Growth stops past 100000
    // so the int cannot overflow, but every digit is still consumed. A bare "." sets precision 0,
    // as in "%.f".
    auto readNumber = [&](int& into) {
      if (i >= n || format[i] < '0' || format[i] > '9') return;
      into = 0;
      while (i < n && format[i] >= '0' && format[i] <= '9') {
        if (into < 100000) into = into * 10 + (format[i] - '0');
        ++i;
      }
    };
    readNumber(spec.width);
    if (i < n && format[i] == '.') {
      ++i;
      spec.precision = 0;
      readNumber(spec.precision);
    }
    if (i >= n) {
      out += "%!(NOVERB)";
      break;
    }
    spec.verb = format[i++];
    // "%%" consumes no argument.
    if (spec.verb == '%') {
      out += '%';
      continue;
    }
    if (next >= args.size()) {
      out += "%!";
      out += spec.verb;
      out += "(MISSING)";
      continue;
    }
    const Arg& arg = args[next++];
    const size_t start = out.size();
    // An unknown verb prints the argument's default form unpadded inside a marker: "%z" of 42
    // gives "%!z(42)".
    switch (spec.verb) {
      case 'v': case 's': case 'd': case 'q': case 'x': case 'f': case 'e': case 'g':
        arg.append(out, arg.value, spec);
        Pad(out, start, spec, arg.numeric);
        break;
      default: {
        out += "%!";
        out += spec.verb;
        out += '(';
        FormatSpec plain;
        arg.append(out, arg.value, plain);
        out += ')';
      }
    }
  }
  // Leftover arguments are listed in default form: Sprintf("a", 1, "b") gives "a%!(EXTRA 1, b)".
  if (next < args.size()) {
    out += "%!(EXTRA ";
    for (size_t k = next; k < args.size(); ++k) {
      if (k > next) out += ", ";
      args[k].append(out, args[k].value, FormatSpec{});
    }
    out += ')';
  }
}

}  // namespace format_internal
}  // namespace kestrane
