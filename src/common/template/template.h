// Text templates: values of a JSON object inserted into a text at double-brace actions.
//
//   Result<templates::Template> parsed = templates::Template::Parse("URL", "https://{{.host}}/x");
//   Result<std::string> text = parsed->Execute(nlohmann::json{{"host", "a&b"}});
//   // "https://a&amp;b/x"
//
// The language is a small subset of the familiar double-brace template language:
//
//   {{.}}            the data itself
//   {{.a}}           member "a" of the data object
//   {{.a.b}}         member "b" of member "a", and so on down nested objects
//   {{- .a -}}       trim markers: the blanks (spaces, tabs, line ends) before or after go
//   {{/* note */}}   a comment, which inserts nothing
//
// Every inserted value is escaped for HTML text: "<", ">", "&", "'", "+" and the double quote
// become character references, so a value cannot turn into markup. Integers are printed as
// integers, other numbers in plain decimal with the fewest digits that read back to the same
// double (100000, 0.0001, 1.5; never 1e+05), booleans as true or false, null as nothing. Everything
// else (pipelines, functions, conditions, variables, HTML markup around actions) is outside
// the subset and fails to parse with a message that names the template and the line.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "common/errors/error.h"

namespace kestrane::templates {

class Template {
 public:
  // Parses `text` as the template called `name` (the name appears in every message:
  // "template: URL:1: unclosed action"). Never throws.
  static Result<Template> Parse(std::string name, std::string_view text);

  // Renders the template with `data`. Fails, naming the action, when a member is missing,
  // when a member is reached through a value that is not an object, or when the value to
  // insert is an object or an array (it has no text form). Never throws.
  Result<std::string> Execute(const nlohmann::json& data) const;

  const std::string& Name() const { return name_; }

 private:
  // A literal run of text, or an action that inserts the value at `path` (empty: the data).
  struct Piece {
    bool action = false;
    std::string literal;
    std::vector<std::string> path;
    int line = 0;
  };

  explicit Template(std::string name) : name_(std::move(name)) {}

  std::string name_;
  std::vector<Piece> pieces_;
};

// `text` escaped for HTML text, as Execute inserts values.
std::string EscapeHTML(std::string_view text);

}  // namespace kestrane::templates
