/*
 * Loads the program configuration from its JSON file once and keeps it. FileConfigDal reads the
 * file with text hiding on and falls back to all defaults on any error. CachedConfigService calls
 * it on the first InitConfig only and keeps the result even when the read failed. The merge-mode
 * slot has a codec that accepts only JSON null and always writes null.
 */
#include "settings/config.h"

#include "common/errors/exception.h"
#include "common/json/json_file.h"
#include "common/log/log.h"

namespace kestrane::settings {
namespace {

inline constexpr std::string_view kConfigInitializeError = "KSConfigInitializeError";

}  // namespace

void MergeModeSlot::FormatTo(std::string& out, const FormatSpec&) const { out += "<nil>"; }

template <class Json>
Error JsonDecode(const Json& j, MergeModeSlot&) {
  if (j.is_null()) return nullptr;
  return records::json_internal::TypeError(j, "MergeMode", "Config.Mode");
}

template <class Json>
void JsonEncode(Json& j, const MergeModeSlot&) {
  j = nullptr;
}

// Only decoding from nlohmann::json and encoding to ordered_json are instantiated here.
template Error JsonDecode(const nlohmann::json&, MergeModeSlot&);
template void JsonEncode(nlohmann::ordered_json&, const MergeModeSlot&);

std::pair<Config, Error> FileConfigDal::GetConfig(std::string_view context) {
  Config config;
  // The file may hold the download proxy's password, which a parse error must not quote.
  Error err = json::DeserializerJSON{.hideText = true}.ReadFile(&config, path_);
  if (!err) return {std::move(config), nullptr};
  log::Get().Error(context, err.Text(),
                   "Kestrane: Error Deserialize json using Default Config, filepath: %s, Error : %+v",
                   path_, err);
  // Whatever was decoded before the failure is dropped: all or nothing.
  return {Config{}, err};
}

Error CachedConfigService::InitConfig(std::string_view context) {
  if (config_) return nullptr;
  auto [config, err] = dal_->GetConfig(context);
  // Kept even on failure, so GetConfig is not null after the first call and a later InitConfig
  // returns no error for the failed load.
  config_ = std::make_unique<const Config>(std::move(config));
  if (!err) return nullptr;
  Error coded = errors::New(std::string(kConfigInitializeError), err);
  return Errorf("%s : Error while fetching configuration: %v", kConfigInitializeError, coded);
}

std::unique_ptr<ConfigService> NewConfigService(std::string path) {
  return std::make_unique<CachedConfigService>(std::make_unique<FileConfigDal>(std::move(path)));
}

}  // namespace kestrane::settings
