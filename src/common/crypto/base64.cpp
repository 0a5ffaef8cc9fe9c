/*
 * Encodes and decodes standard padded Base64. The encoder packs each three bytes into four
 * sextets; the decoder gathers sextets into 24-bit quanta and emits bytes as each quantum fills.
 */
#include "common/crypto/base64.h"

#include <array>
#include <cstdint>

namespace kestrane::crypto {
namespace {

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Maps each byte to its sextet, or to -1 for bytes outside the alphabet, '=' included.
constexpr std::array<int, 256> DecodeTable() {
  std::array<int, 256> table{};
  table.fill(-1);
  for (std::size_t i = 0; i < kAlphabet.size(); ++i) table[static_cast<unsigned char>(kAlphabet[i])] = static_cast<int>(i);
  return table;
}

Error CorruptInput(std::size_t offset) { return Errorf("illegal base64 data at input byte %d", offset); }

}  // namespace

std::string Base64Encode(std::string_view bytes) {
  std::string out;
  // Four characters per started group of three bytes: 5 bytes reserve (5 + 2) / 3 * 4 = 8.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t n = static_cast<unsigned char>(bytes[i]) << 16 | static_cast<unsigned char>(bytes[i + 1]) << 8 |
                            static_cast<unsigned char>(bytes[i + 2]);
    out += kAlphabet[n >> 18 & 63];
    out += kAlphabet[n >> 12 & 63];
    out += kAlphabet[n >> 6 & 63];
    out += kAlphabet[n & 63];
  }
  // One leftover byte gives two characters and "==", and two leftover bytes give three characters
  // and "=".
  const std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    std::uint32_t n = static_cast<unsigned char>(bytes[i]) << 16;
    if (rest == 2) n |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out += kAlphabet[n >> 18 & 63];
    out += kAlphabet[n >> 12 & 63];
    out += rest == 2 ? kAlphabet[n >> 6 & 63] : '=';
    out += '=';
  }
  return out;
}

Result<std::string> Base64Decode(std::string_view text) {
  static constexpr std::array<int, 256> kTable = DecodeTable();
  std::string out;
  out.reserve(text.size() / 4 * 3);
  std::uint32_t quantum = 0;
  int filled = 0;   // sextets in the current quantum
  int padding = 0;  // '=' seen in the current quantum
  std::size_t offset = 0;
  for (; offset < text.size(); ++offset) {
    const char c = text[offset];
    if (c == '\r' || c == '\n') continue;
    if (c == '=') {
      // An '=' must follow at least two sextets of its quantum, so "A===" fails at the first '=';
      // a sextet after any '=' fails too.
      if (filled < 2 || filled + padding >= 4) return CorruptInput(offset);
      ++padding;
    } else {
      const int value = kTable[static_cast<unsigned char>(c)];
      if (value < 0 || padding > 0) return CorruptInput(offset);
      quantum = quantum << 6 | static_cast<std::uint32_t>(value);
      ++filled;
    }
    if (filled + padding < 4) continue;
    // Shifting by the missing sextets aligns a short quantum to 24 bits: "QQ==" holds 12 bits, is
    // shifted by 12 and yields one byte.
    quantum <<= 6 * padding;
    out += static_cast<char>(quantum >> 16 & 0xff);
    if (padding < 2) out += static_cast<char>(quantum >> 8 & 0xff);
    if (padding < 1) out += static_cast<char>(quantum & 0xff);
    if (padding > 0) {
      // Padding ends the text: nothing but line breaks may follow.
      for (++offset; offset < text.size(); ++offset)
        if (text[offset] != '\r' && text[offset] != '\n') return CorruptInput(offset);
      return out;
    }
    quantum = 0;
    filled = 0;
  }
  // An unfinished quantum, as in an unpadded "QQ", is an error placed at the end of the text; an
  // empty text decodes to an empty string.
  if (filled + padding != 0) return CorruptInput(text.size());
  return out;
}

}  // namespace kestrane::crypto
