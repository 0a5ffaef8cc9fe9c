#include "operators/config/config_files.h"

#include "common/errors/exception.h"
#include "common/json/encode.h"
#include "common/json/json.h"
#include "common/records/json.h"
#include "files/atomic_write.h"
#include "files/path.h"

namespace kestrane::operators {
namespace {

// Configuration files that the merge creates get what a new file usually gets.
constexpr mode_t kCreateMode = 0666;

// The file-system error under the JSON layer's coded read failure: the message names the file
// already, and the code adds nothing here.
Error ReadCause(const Error& err) {
  const auto* coded = err.As<errors::Exception>();
  return coded != nullptr && coded->GetInnerError() ? coded->GetInnerError() : err;
}

}  // namespace

Error parseJSONFileImpl(const std::string& path, JSONMap& map) {
  const std::string clean = files::CleanPath(path);
  Result<std::string> bytes = json::json_internal::ReadFileBytes(clean);
  if (!bytes.ok()) return ReadCause(bytes.error());
  // A key given twice would lose one of its values when the file is written back.
  Result<JSONMap> parsed = records::ParseFirstValue(*bytes, {.rejectDuplicateKeys = true});
  if (!parsed.ok()) return parsed.error();
  if (!parsed->is_object())
    return Errorf("json: cannot unmarshal %s into a configuration object", records::json_internal::KindName(*parsed));
  map = std::move(*parsed);
  return nullptr;
}

std::string ConfigFileText(const JSONMap& map) { return json::EncodeIndented(map, "\t"); }

Error writeJSONFileImpl(const std::string& path, const JSONMap& map) {
  return files::WriteFileAtomically(files::CleanPath(path), ConfigFileText(map), kCreateMode);
}

Result<ConfigMaps> parseConfigFilesImpl(const std::string& deltaPath, const std::string& targetPath) {
  ConfigMaps maps{JSONMap::object(), JSONMap::object()};
  for (const auto& [path, map] : {std::pair{&targetPath, &maps.target}, std::pair{&deltaPath, &maps.delta}}) {
    if (Error err = ParseJSONFile(*path, *map)) {
      return Errorf("%s : Config operation Parse File for %s Failed. Error:- %+v", "KSConfigOperationError", *path,
                    err);
    }
  }
  return maps;
}

namespace {

// The target merged with the delta, both read from their files.
Result<JSONMap> MergedTarget(const std::string& deltaPath, const std::string& targetPath, const IMergeMode& mode,
                             std::string_view modeName) {
  Result<ConfigMaps> maps = ParseConfigFiles(deltaPath, targetPath);
  if (!maps.ok()) return maps.error();
  if (Error err = mergeMaps(maps->target, maps->delta, mode, modeName)) return err;
  return std::move(maps->target);
}

}  // namespace

Result<std::string> MergedConfigText(const std::string& deltaPath, const std::string& targetPath,
                                     const IMergeMode& mode, std::string_view modeName) {
  Result<JSONMap> merged = MergedTarget(deltaPath, targetPath, mode, modeName);
  if (!merged.ok()) return merged.error();
  return ConfigFileText(*merged);
}

Error MergeConfigFiles(const std::string& deltaPath, const std::string& targetPath, const IMergeMode& mode,
                       std::string_view modeName) {
  Result<JSONMap> merged = MergedTarget(deltaPath, targetPath, mode, modeName);
  if (!merged.ok()) return merged.error();
  if (Error err = WriteJSONFile(targetPath, *merged)) {
    return Errorf("%s : Config operation Write File for %s Failed. Error:- %+v", "KSConfigOperationError", targetPath,
                  err);
  }
  return nullptr;
}

}  // namespace kestrane::operators
