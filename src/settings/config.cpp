#include "settings/config.h"

#include <mutex>

#include "common/errors/exception.h"
#include "common/json/json_file.h"
#include "common/log/log.h"
#include "settings/service_init.h"

namespace kestrane::settings {
namespace {

inline constexpr std::string_view kConfigInitializeError = "KSConfigInitializeError";

// The one process-wide slot: empty at start, filled by the first load, never replaced.
struct Slot {
  std::mutex mutex;
  std::unique_ptr<const Config> config;
};

Slot& TheSlot() {
  static Slot slot;
  return slot;
}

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

template Error JsonDecode(const nlohmann::json&, MergeModeSlot&);
template void JsonEncode(nlohmann::ordered_json&, const MergeModeSlot&);

std::pair<Config, Error> configDalImpl::GetConfig(std::string_view context) {
  const std::string path = settings::ServiceInitFactory::GetServiceInit().GetConfigPath();
  Config config;
  // The file may hold the download proxy's password, which a parse error must not quote.
  Error err = json::DeserializerJSON{.hideText = true}.ReadFile(&config, path);
  if (!err) return {std::move(config), nullptr};
  log::Get().Error(context, err.Text(),
                   "Kestrane: Error Deserialize json using Default Config, filepath: %s, Error : %+v",
                   path, err);
  // Whatever was decoded before the failure is dropped: all or nothing.
  return {Config{}, err};
}

const Config* configServiceImpl::GetConfig() const {
  Slot& slot = TheSlot();
  std::lock_guard<std::mutex> lock(slot.mutex);
  return slot.config.get();
}

Error configServiceImpl::InitConfig(std::string_view context) {
  Slot& slot = TheSlot();
  std::lock_guard<std::mutex> lock(slot.mutex);
  if (slot.config) return nullptr;
  auto [config, err] = dal_->GetConfig(context);
  slot.config = std::make_unique<const Config>(std::move(config));
  if (!err) return nullptr;
  Error coded = errors::New(std::string(kConfigInitializeError), err);
  return Errorf("%s : Error while fetching configuration: %v", kConfigInitializeError, coded);
}

std::shared_ptr<ConfigService> getConfigServiceImpl() {
  return std::make_shared<configServiceImpl>(std::make_shared<configDalImpl>());
}

void ResetForTest() {
  Slot& slot = TheSlot();
  std::lock_guard<std::mutex> lock(slot.mutex);
  slot.config.reset();
}

Config Current() {
  const std::shared_ptr<ConfigService> service = GetConfigService();
  const Config* loaded = service ? service->GetConfig() : nullptr;
  return loaded != nullptr ? *loaded : Config{};
}

}  // namespace kestrane::settings
