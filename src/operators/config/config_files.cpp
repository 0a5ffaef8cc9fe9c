#include "operators/config/config_files.h"

#include "common/errors/exception.h"
#include "common/json/json.h"
#include "common/jsonpatch/json_text.h"
#include "common/jsonpatch/writer.h"
#include "common/records/json.h"
#include "files/atomic_write.h"
#include "files/path.h"

namespace kestrane::operators {
namespace {

namespace text = jsonpatch::text;

// Configuration files that the merge creates get what a new file usually gets.
constexpr mode_t kCreateMode = 0666;

// The JSON library skips a byte order mark at the start of a text.
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// The file-system error under the JSON layer's coded read failure: the message names the file
// already, and the code adds nothing here.
Error ReadCause(const Error& err) {
  const auto* coded = err.As<errors::Exception>();
  return coded != nullptr && coded->GetInnerError() ? coded->GetInnerError() : err;
}

// A kind as the JSON layer's decoding messages name it.
std::string_view MessageKindName(text::Kind kind) {
  return kind == text::Kind::kBoolean ? "bool" : text::KindName(kind);
}

}  // namespace

Result<JSONMap> JSONMap::Parse(std::string bytes) {
  // The file is written back from what is read: a key given twice would lose one of its
  // values, and text after the first value would be dropped.
  if (Error err = records::CheckFirstValue(bytes, {.rejectDuplicateKeys = true})) return err;
  const std::string_view all = bytes;
  const size_t start = text::SkipBlanks(all, all.starts_with(kByteOrderMark) ? kByteOrderMark.size() : 0);
  const size_t length = text::SkipValue(all, start) - start;
  if (const size_t after = text::SkipBlanks(all, start + length); after != all.size())
    return Errorf("json: text after the top-level value at byte %d", after);
  const text::Kind kind = text::KindOf(all.substr(start, length));
  if (kind != text::Kind::kObject)
    return Errorf("json: cannot unmarshal %s into a configuration object", MessageKindName(kind));
  JSONMap map;
  map.texts.push_back(std::make_shared<const std::string>(std::move(bytes)));
  map.root = LazyNode(std::string_view(*map.texts.back()).substr(start, length));
  return map;
}

Error ParseJSONFile(const std::string& path, JSONMap& map) {
  Result<std::string> bytes = json::json_internal::ReadFileBytes(files::CleanPath(path));
  if (!bytes.ok()) return ReadCause(bytes.error());
  Result<JSONMap> parsed = JSONMap::Parse(std::move(*bytes));
  if (!parsed.ok()) return parsed.error();
  map = std::move(*parsed);
  return nullptr;
}

std::string ConfigFileText(const JSONMap& map) {
  std::string text = jsonpatch::Serialize(map.root, "\t", jsonpatch::ScalarForm::kReencoded);
  text += '\n';
  return text;
}

Error WriteJSONFile(const std::string& path, JSONMap map) {
  const std::string text = ConfigFileText(map);
  map = JSONMap();  // the texts read are not needed any more
  return files::WriteFileAtomically(files::CleanPath(path), text, kCreateMode);
}

Result<ConfigMaps> ParseConfigFiles(const std::string& deltaPath, const std::string& targetPath) {
  ConfigMaps maps;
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
  JSONMap& target = maps->target;
  JSONMap& delta = maps->delta;
  if (Error err = mergeMaps(target.doc(), delta.doc(), mode, modeName)) return err;
  // Values taken from the delta point into its text.
  target.texts.insert(target.texts.end(), delta.texts.begin(), delta.texts.end());
  return std::move(target);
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
  // Read and written at one resolved place: links followed anew for the write might lead
  // elsewhere by then.
  Result<std::string> target = files::ResolvePath(targetPath);
  if (!target.ok()) {
    return Errorf("%s : Config operation Parse File for %s Failed. Error:- %+v", "KSConfigOperationError", targetPath,
                  target.error());
  }
  Result<JSONMap> merged = MergedTarget(deltaPath, *target, mode, modeName);
  if (!merged.ok()) return merged.error();
  if (Error err = WriteJSONFile(*target, std::move(merged).value())) {
    return Errorf("%s : Config operation Write File for %s Failed. Error:- %+v", "KSConfigOperationError", *target,
                  err);
  }
  return nullptr;
}

}  // namespace kestrane::operators
