/*
 * Makes texts from the status database printable on a terminal. Escape walks a text one UTF-8
 * sequence at a time, decodes each with CodePoint, and either copies it or writes an escape;
 * OneLine and Block are its two modes. Width counts the columns of an escaped text, and Cut uses
 * those counts to shorten it.
 */
#include "status/printable.h"

#include <algorithm>
#include <cstdint>

#include "common/format/format.h"
#include "common/json/utf8.h"

namespace kestrane::status {
namespace {

// The code point of the well-formed sequence `sequence`.
std::uint32_t CodePoint(std::string_view sequence) {
  const auto byte = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(sequence[i])); };
  switch (sequence.size()) {
    // The lead byte's marker bits are masked off and each continuation byte adds six bits: C3 A9
    // gives 0x03 << 6 | 0x29 = 0xE9.
    case 2: return (byte(0) & 0x1F) << 6 | (byte(1) & 0x3F);
    case 3: return (byte(0) & 0x0F) << 12 | (byte(1) & 0x3F) << 6 | (byte(2) & 0x3F);
    case 4: return (byte(0) & 0x07) << 18 | (byte(1) & 0x3F) << 12 | (byte(2) & 0x3F) << 6 | (byte(3) & 0x3F);
    default: return byte(0);
  }
}

// C1 controls, and the marks that reorder text on screen (a "trojan source" can make an error
// text read as something else).
bool HiddenCodePoint(std::uint32_t c) {
  return (c >= 0x80 && c <= 0x9F) || c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) ||
         (c >= 0x2066 && c <= 0x2069);
}

std::string Escape(std::string_view text, bool keepLines) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    const std::size_t length = json::Utf8SequenceLength(text);
    // A byte that starts no well-formed sequence is escaped on its own, and the walk resumes at
    // the next byte.
    if (length == 0) {
      out += Sprintf("\\x%02x", static_cast<unsigned>(static_cast<unsigned char>(text.front())));
      text.remove_prefix(1);
      continue;
    }
    const std::string_view sequence = text.substr(0, length);
    text.remove_prefix(length);
    const std::uint32_t c = CodePoint(sequence);
    // This check comes first so that Block keeps line feeds and tabs; a carriage return is escaped
    // in both modes.
    if (keepLines && (c == '\n' || c == '\t')) {
      out += sequence;
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7F) {
      out += Sprintf("\\x%02x", c);
    } else if (HiddenCodePoint(c)) {
      out += Sprintf("\\u%04x", c);
    } else {
      out += sequence;
    }
  }
  return out;
}

}  // namespace

std::string OneLine(std::string_view text) { return Escape(text, false); }

std::string Block(std::string_view text) { return Escape(text, true); }

std::size_t Width(std::string_view text) {
  std::size_t width = 0;
  for (char c : text) {
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++width;  // every byte but a continuation
  }
  return width;
}

std::string Cut(std::string_view text, std::size_t width) {
  if (Width(text) <= width) return std::string(text);
  std::size_t kept = 0;
  std::size_t end = 0;
  while (end < text.size()) {
    const std::size_t length = std::max<std::size_t>(json::Utf8SequenceLength(text.substr(end)), 1);
    // Room is kept for the three dots: at width 10, a longer text keeps 7 characters and then
    // "...".
    if (kept + 1 > width - 3) break;
    end += length;
    ++kept;
  }
  return std::string(text.substr(0, end)) + "...";
}

}  // namespace kestrane::status
