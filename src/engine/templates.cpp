// Template operations: fields of an operation rendered from JSON objects that environment
// variables hold, typically set by a web function earlier in the run.
#include <algorithm>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <type_traits>

#include "common/errors/caught.h"
#include "common/json/json_file.h"
#include "common/template/template.h"
#include "engine/processing.h"

namespace kestrane::engine {
namespace {

// The text field of `operation` called `name` (its field name, not its JSON key). `found`
// tells whether the record has such a field at all.
std::string* TextField(Operation& operation, std::string_view name, bool& found) {
  std::string* text = nullptr;
  found = false;
  records::ForEachField(operation, [&](const auto& field, auto& value) {
    if (field.name != name) return;
    found = true;
    if constexpr (std::is_same_v<std::remove_cvref_t<decltype(value)>, std::string>) text = &value;
  });
  return text;
}

// The JSON object that the environment variable `name` holds.
Result<nlohmann::json> TemplateData(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  nlohmann::json data;
  if (Error err = json::DeserializerJSON{}.ReadString(&data, value != nullptr ? value : "")) return err;
  if (!data.is_object()) return Errorf("the variable %s holds a JSON %s, not an object", name, data.type_name());
  return data;
}

// The fields that name files. Their templates are filled from outside the package (web-function
// answers, the environment), so a rendered value may not climb out of the folder it is joined
// to, name another root, or end early at a NUL byte.
bool IsPathField(std::string_view fieldName) {
  return fieldName == "InstallationPath" || fieldName == "Name" || fieldName == "NewFileName";
}

Error CheckRenderedPath(std::string_view fieldName, const std::string& value) {
  const auto refuse = [&](std::string_view reason) {
    return Errorf("ErrTemplateUnsafePath %s %q: a templated path %s", fieldName, value, reason);
  };
  if (value.find('\0') != std::string::npos) return refuse("may not hold a NUL byte");
  if (value.starts_with('/')) return refuse("may not be absolute");
  for (std::size_t start = 0; start <= value.size();) {
    const std::size_t slash = std::min(value.find('/', start), value.size());
    if (std::string_view(value).substr(start, slash - start) == "..") return refuse("may not hold a \"..\" element");
    start = slash + 1;
  }
  return nullptr;
}

Error RenderField(Operation& operation, const std::string& fieldName, const std::string& variable) {
  bool found = false;
  std::string* field = TextField(operation, fieldName, found);
  if (!found) return Errorf("ErrTemplateNotSupported %s", fieldName);
  if (field == nullptr) return Errorf("ErrTemplatePanic %v", Errorf("the field %s is not a text", fieldName));

  Result<templates::Template> parsed = templates::Template::Parse(fieldName, *field);
  if (!parsed.ok()) return Errorf("ErrTemplateInvalid %v", parsed.error());
  Result<nlohmann::json> data = TemplateData(variable);
  if (!data.ok()) return Errorf("ErrTemplateInvalidSource %v", data.error());
  Result<std::string> rendered = parsed->Execute(*data);
  if (!rendered.ok()) return Errorf("ErrTemplateExecuteFailed %v", rendered.error());
  if (IsPathField(fieldName)) {
    if (Error err = CheckRenderedPath(fieldName, *rendered)) return err;
  }
  *field = std::move(*rendered);
  return nullptr;
}

}  // namespace

Error RenderTemplateFields(Operation& operation) {
  try {
    // A copy: the map is a field of the operation that is being changed.
    const std::map<std::string, std::string> fields = operation.TemplateFields;
    for (const auto& [field, variable] : fields) {
      if (Error err = RenderField(operation, field, variable)) return err;
    }
    return nullptr;
  } catch (...) {
    return Errorf("ErrTemplatePanic %v", errors::CaughtValue());
  }
}

}  // namespace kestrane::engine
