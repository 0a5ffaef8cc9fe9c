/*
 * Converts the two column types of the status records between database columns, JSON and formatted
 * text. A Status is stored and encoded as plain text. InstallVariables are stored as a blob
 * holding a JSON object of strings. Reading the column decodes into a fresh map, so a failed read
 * leaves the caller's map unchanged.
 */
#include "store/records.h"

#include "common/records/json.h"

namespace kestrane::store {

void Status::FormatTo(std::string& out, const FormatSpec& spec) const {
  format_internal::AppendString(out, text_, spec);
}

store::Value ToValue(const Status& status) { return status.Text(); }

Error ScanColumn(const store::Column& column, Status& out) {
  switch (column.kind()) {
    // NULL reads as kFailure, not as an empty status.
    case store::Kind::kNull: out = Status(kFailure); return nullptr;
    case store::Kind::kText:
    case store::Kind::kBlob: out = Status(std::string(column.Text())); return nullptr;
    // Integer and float columns fail.
    default: return Errorf("Failed to scan Status");
  }
}

Error JsonDecode(const nlohmann::json& j, Status& out) {
  std::string text;
  if (Error err = records::DecodeJson(j, text, "Status")) return err;
  out = Status(std::move(text));
  return nullptr;
}

void JsonEncode(nlohmann::ordered_json& j, const Status& status) { j = status.Text(); }

Error JsonDecode(const nlohmann::json& j, InstallVariables& out) {
  std::map<std::string, std::string> decoded;
  if (Error err = records::DecodeJson(j, decoded, "InstallVariables")) return err;
  // Decoded keys overwrite, while keys already in out stay; ScanColumn instead replaces the whole
  // map.
  for (auto& [key, value] : decoded) out[key] = std::move(value);
  return nullptr;
}

void JsonEncode(nlohmann::ordered_json& j, const InstallVariables& variables) {
  records::EncodeJson(j, static_cast<const std::map<std::string, std::string>&>(variables));
}

store::Value ToValue(const InstallVariables& variables) {
  records::Json object = records::Json::object();
  for (const auto& [key, value] : variables) object[key] = value;
  // Installer output may hold invalid UTF-8: it is replaced rather than refused.
  return store::Blob{object.dump(-1, ' ', false, records::Json::error_handler_t::replace)};
}

Error ScanColumn(const store::Column& column, InstallVariables& out) {
  if (column.kind() == store::Kind::kNull) {
    out.clear();
    return nullptr;
  }
  // A text column is refused even when it holds JSON.
  if (column.kind() != store::Kind::kBlob) return Errorf("Failed to scan Install Variables");
  InstallVariables fresh;
  const std::string_view bytes = column.Text();
  // An empty blob reads as an empty map.
  if (!bytes.empty()) {
    Result<records::Json> parsed = records::ParseFirstValue(bytes);
    if (!parsed.ok()) return parsed.error();
    // ParseFirstValue reads only the first value; accept checks that all the bytes form one
    // document, so "{} x" fails here.
    if (!records::Json::accept(bytes)) return Errorf("json: invalid character after top-level value");
    std::map<std::string, std::string> decoded;
    if (Error err = records::DecodeJson(*parsed, decoded)) return err;
    fresh.insert(decoded.begin(), decoded.end());
  }
  // out changes only after the whole decode succeeded.
  out = std::move(fresh);
  return nullptr;
}

}  // namespace kestrane::store
