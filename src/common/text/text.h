// Small text helpers that many parts of the program need the same way.
#pragma once

#include <algorithm>
#include <cctype>
#include <string>
#include <string_view>

namespace kestrane::text {

// `text` without the white space (in the C locale's sense) at either end.
inline std::string_view TrimSpace(std::string_view text) {
  const auto space = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  return text;
}

// Whether `a` and `b` are equal when ASCII letter case is ignored.
inline bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
           return std::tolower(x) == std::tolower(y);
         });
}

// `text` with its ASCII capitals made small.
inline std::string ToLower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace kestrane::text
