/*
 * Reads a profile from its JSON text and gives UUIDs their text form. ParseProfile checks the text
 * with the jsonpatch validator, parses it with nlohmann::json and fills a Profile through the
 * field tables that profile.h declares. That decoding re-spells each patch, so KeepRawPatches then
 * scans the original text and writes every delta's patch bytes back. RawMember matches keys the
 * way the decoder does, so that each raw patch lands in the same Delta that the decoder filled.
 */
#include "profiles/profile.h"

#include <cctype>
#include <nlohmann/json.hpp>

#include "common/jsonpatch/json_text.h"
#include "common/records/json.h"
#include "common/text/text.h"

namespace kestrane::profiles {
namespace {

constexpr size_t kUUIDTextLength = 36;

// The value of one hexadecimal digit of either case ('b' and 'B' both give 11), or -1 for any
// other character.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The raw text of an object member, matched as the record decoder matches keys: by the exact
// name first, then ignoring letter case; of repeated names the last counts.
std::optional<std::string_view> RawMember(std::string_view object, std::string_view name) {
  // Each match overwrites the last one seen, so a repeated name yields its final value; an exact
  // match wins over a case-folded one whichever comes first.
  std::optional<std::string_view> exact, folded;
  jsonpatch::text::ForEachMember(object, [&](std::string_view rawName, std::string_view rawValue) {
    const std::string key = jsonpatch::text::DecodeString(rawName);
    if (key == name) exact = rawValue;
    else if (text::EqualFold(key, name)) folded = rawValue;
  });
  return exact ? exact : folded;
}

// Puts back the bytes of every delta's patch, which decoding through a JSON value would have
// re-spelled (1.50 as 1.5, escapes resolved).
void KeepRawPatches(std::string_view text, Profile& profile) {
  using jsonpatch::text::Kind;
  const std::string_view object = jsonpatch::text::Trim(text);
  const std::optional<std::string_view> list = RawMember(object, "configurations");
  if (!list || jsonpatch::text::KindOf(*list) != Kind::kArray) return;
  // The index advances for every element, objects or not, so the nth array element pairs with
  // Deltas[n]; elements past the end of Deltas are skipped.
  size_t index = 0;
  jsonpatch::text::ForEachElement(*list, [&](std::string_view element) {
    if (index < profile.Deltas.size() && jsonpatch::text::KindOf(element) == Kind::kObject) {
      if (std::optional<std::string_view> patch = RawMember(element, "patch")) profile.Deltas[index].Patch.bytes = *patch;
    }
    ++index;
  });
}

}  // namespace

bool UUID::IsZero() const {
  for (const std::uint8_t b : bytes) {
    if (b != 0) return false;
  }
  return true;
}

// Every byte becomes two lower-case digits, high nibble first (0x0A gives "0a"), and a hyphen goes
// before bytes 4, 6, 8 and 10, which gives the 8-4-4-4-12 grouping.
std::string UUID::String() const {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(kUUIDTextLength);
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[bytes[i] >> 4];
    out += kHex[bytes[i] & 0xF];
  }
  return out;
}

void UUID::FormatTo(std::string& out, const FormatSpec&) const { out += String(); }

// Two characters are read per step. A hyphen is skipped only while fewer than 32 digits are read,
// so "...-" at the end fails on the length check, "--" fails because the second hyphen is no
// digit, and any character after the 32nd digit fails.
Result<UUID> ParseUUID(std::string_view text) {
  UUID uuid;
  size_t digits = 0;
  for (size_t i = 0; i < text.size();) {
    // A hyphen may stand before any pair of digits, never twice in a row or at the end.
    if (text[i] == '-' && digits < 32) ++i;
    if (i + 1 >= text.size() || digits >= 32) return Errorf("invalid UUID %q", text);
    const int high = HexDigit(text[i]), low = HexDigit(text[i + 1]);
    if (high < 0 || low < 0) return Errorf("invalid UUID %q", text);
    uuid.bytes[digits / 2] = static_cast<std::uint8_t>(high * 16 + low);
    digits += 2;
    i += 2;
  }
  if (digits != 32) return Errorf("invalid UUID %q", text);
  return uuid;
}

Error JsonDecode(const nlohmann::json& j, UUID& out) {
  if (!j.is_string()) return Errorf("invalid JSON UUID %s", j.dump());
  const std::string& text = j.get_ref<const std::string&>();
  // The length is checked before parsing, so a 37-character string fails with the JSON wording
  // rather than the ParseUUID one.
  if (text.size() > kUUIDTextLength) return Errorf("invalid JSON UUID %s", j.dump());
  if (text.empty()) {
    out = UUID{};
    return nullptr;
  }
  Result<UUID> parsed = ParseUUID(text);
  if (!parsed.ok()) return parsed.error();
  out = *parsed;
  return nullptr;
}

void RawJSON::FormatTo(std::string& out, const FormatSpec&) const { out += bytes; }

Error JsonDecode(const nlohmann::json& j, RawJSON& out) {
  // dump() re-serialises the value, so these bytes are not those of the source text; ParseProfile
  // restores them afterwards.
  out.bytes = j.dump();
  return nullptr;
}

bool Profile::IsGlobal() const { return PartnerID.empty() || text::EqualFold(PartnerID, "GLOBAL"); }

Result<Profile> ParseProfile(std::string_view text) {
  if (text.empty()) return NewError("unexpected end of JSON input");
  // Validation runs before nlohmann parses the text, so its error is returned for text that both
  // would reject; exceptions from parse become the error's text.
  if (Error err = jsonpatch::text::Validate(text)) return err;
  nlohmann::json value;
  try {
    value = nlohmann::json::parse(text);
  } catch (const std::exception& e) {
    return Errorf("%s", e.what());
  }
  Profile profile;
  if (Error err = records::DecodeJson(value, profile)) return err;
  // This must come after decoding, because it only overwrites patches of deltas the decoder
  // already made.
  KeepRawPatches(text, profile);
  return profile;
}

}  // namespace kestrane::profiles
