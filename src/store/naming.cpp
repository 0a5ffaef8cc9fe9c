#include "store/naming.h"

#include <array>
#include <cctype>

namespace kestrane::store {
namespace {

// Abbreviations that count as one word wherever they stand.
constexpr std::array<std::string_view, 33> kInitialisms = {
    "API",  "ASCII", "CPU", "CSS", "DNS",  "EOF", "GUID", "HTML", "HTTP", "HTTPS", "ID",
    "IP",   "JSON",  "LHS", "QPS", "RAM",  "RHS", "RPC",  "SLA",  "SMTP", "SSH",   "TLS",
    "TTL",  "UID",   "UI",  "UUID", "URI", "URL", "UTF8", "VM",   "XML",  "XSRF",  "XSS"};

bool isUpper(char c) { return std::isupper(static_cast<unsigned char>(c)) != 0; }
bool isLower(char c) { return std::islower(static_cast<unsigned char>(c)) != 0; }
bool isDigit(char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; }

// Writes every abbreviation as a capitalised word ("URLs" -> "Urls"), so that the word split
// below treats it like any other word. Where several start at one place the earlier in the
// list wins ("HTTPServer" is "HttpServer").
std::string capitaliseInitialisms(std::string_view name) {
  std::string out;
  size_t i = 0;
  while (i < name.size()) {
    std::string_view best;
    for (std::string_view abbreviation : kInitialisms) {
      if (name.substr(i).starts_with(abbreviation)) {
        best = abbreviation;
        break;
      }
    }
    if (best.empty()) {
      out += name[i++];
      continue;
    }
    out += best[0];
    for (char c : best.substr(1)) out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    i += best.size();
  }
  return out;
}

std::string plural(std::string word) {
  if (word.ends_with("status") || word.ends_with("alias")) return word + "es";
  if (word.ends_with("s")) return word;
  if (word.ends_with("x") || word.ends_with("z") || word.ends_with("ch") || word.ends_with("sh"))
    return word + "es";
  if (word.size() >= 2 && word.back() == 'y' && std::string_view("aeiou").find(word[word.size() - 2]) == std::string_view::npos) {
    word.pop_back();
    return word + "ies";
  }
  return word + "s";
}

}  // namespace

std::string ColumnName(std::string_view fieldName) {
  const std::string name = capitaliseInitialisms(fieldName);
  std::string out;
  for (size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    if (i > 0 && isUpper(c)) {
      const char previous = name[i - 1];
      const bool nextLower = i + 1 < name.size() && isLower(name[i + 1]);
      // "aB" and "1B" start a word; in "ABc" the last capital starts one.
      if (isLower(previous) || isDigit(previous) || (isUpper(previous) && nextLower)) out += '_';
    }
    out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return out;
}

std::string TableName(std::string_view recordName) { return plural(ColumnName(recordName)); }

}  // namespace kestrane::store
