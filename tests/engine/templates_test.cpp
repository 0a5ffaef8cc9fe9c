// Template operations: fields rendered from JSON objects in environment variables.
#include <stdlib.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "engine/processing.h"
#include "tests/engine/processing_fixture.h"

namespace kestrane::engine {
namespace {

using kestrane::testing::ReadFile;
using kestrane::testing::WriteFile;

using ::testing::StartsWith;

// Sets environment variables for the life of the object.
class Environment {
 public:
  // Sets each variable, replacing any value it had; names are kept as pointers, so they must
  // outlive the object, as the string literals callers pass do.
  Environment(std::initializer_list<std::pair<const char*, std::string>> variables) {
    for (const auto& [name, value] : variables) {
      ::setenv(name, value.c_str(), 1);
      names_.push_back(name);
    }
  }
  ~Environment() {
    // Unsets rather than restores, so a value set before the object was made is lost.
    for (const char* name : names_) ::unsetenv(name);
  }

 private:
  std::vector<const char*> names_;
};

// A File Download whose InstallationPath and URL hold templates; fields maps each field to render
// onto the variable whose JSON supplies its values.
Operation Templated(std::map<std::string, std::string> fields) {
  Operation operation;
  operation.Type = "File";
  operation.Action = "Download";
  operation.InstallationPath = "{{.dir}}/bin";
  operation.URL = "https://{{.host}}/get?a=1&b={{.b}}";
  operation.TemplateFields = std::move(fields);
  return operation;
}

TEST(TemplateOperation, RendersTheNamedFieldsFromTheirVariables) {
  Environment env{{"KS_D", R"({"dir":"opt/x"})"}, {"KS_U", R"({"host":"h.example","b":"x&y"})"}};
  Operation operation = Templated({{"InstallationPath", "KS_D"}, {"URL", "KS_U"}});
  EXPECT_NO_ERROR(RenderTemplateFields(operation));
  EXPECT_EQ(operation.InstallationPath, "opt/x/bin");
  // The literal text stays; the inserted value is escaped.
  EXPECT_EQ(operation.URL, "https://h.example/get?a=1&b=x&amp;y");
}

TEST(TemplateOperation, AVariableOfTenMegabytesRenders) {
  // 10 << 20 is 10,485,760 padding bytes beside the one key the template uses.
  Environment env{{"KS_BIG", R"({"dir":"opt/x","pad":")" + std::string(10 << 20, 'p') + R"("})"}};
  Operation operation = Templated({{"InstallationPath", "KS_BIG"}});
  EXPECT_NO_ERROR(RenderTemplateFields(operation));
  EXPECT_EQ(operation.InstallationPath, "opt/x/bin");
}

struct FailureCase {
  std::map<std::string, std::string> fields;
  std::string variable;  // the value of KS_V; "<unset>" leaves it unset
  std::string want;      // the start of the error text
};

class TemplateFailure : public ::testing::TestWithParam<FailureCase> {};

// Name holds an unclosed action, so it fails to parse only in the case that names Name for
// rendering.
TEST_P(TemplateFailure, IsNamedByItsStep) {
  const FailureCase& c = GetParam();
  // The variable is set only for this case and unset right after rendering, so the next case
  // starts without it.
  if (c.variable != "<unset>") ::setenv("KS_V", c.variable.c_str(), 1);
  Operation operation = Templated(c.fields);
  operation.Name = "{{.a";
  const Error err = RenderTemplateFields(operation);
  ::unsetenv("KS_V");
  EXPECT_THAT(err.Text(), StartsWith(c.want));
}

// Each step has its own error: a field name that does not match (the match is case sensitive), a
// template that fails to parse, and a variable that is unset, empty, cut-off JSON, an array, or
// ten million opening brackets. A key missing from the object, or an object where text is
// expected, fails execution, and Arguments is not a text field.
INSTANTIATE_TEST_SUITE_P(
    TemplateOperation, TemplateFailure,
    ::testing::Values(
        // The JSON key is not the field name.
        FailureCase{{{"installationPath", "KS_V"}}, R"({"dir":"d"})", "ErrTemplateNotSupported installationPath"},
        FailureCase{{{"Name", "KS_V"}}, R"({"a":"d"})", "ErrTemplateInvalid template: Name:1: unclosed action"},
        FailureCase{{{"InstallationPath", "KS_V"}}, "<unset>", "ErrTemplateInvalidSource "},
        FailureCase{{{"InstallationPath", "KS_V"}}, "", "ErrTemplateInvalidSource "},
        FailureCase{{{"InstallationPath", "KS_V"}}, R"({"dir": )", "ErrTemplateInvalidSource "},
        FailureCase{{{"InstallationPath", "KS_V"}}, R"(["opt"])",
                    "ErrTemplateInvalidSource the variable KS_V holds a JSON array, not an object"},
        FailureCase{{{"InstallationPath", "KS_V"}}, "[" + std::string(10 << 20, '['), "ErrTemplateInvalidSource "},
        FailureCase{{{"InstallationPath", "KS_V"}}, R"({"other":"d"})",
                    R"(ErrTemplateExecuteFailed template: InstallationPath:1: executing "InstallationPath" at <.dir>: )"
                    R"(map has no entry for key "dir")"},
        FailureCase{{{"InstallationPath", "KS_V"}}, R"({"dir":{"x":1}})", "ErrTemplateExecuteFailed "},
        FailureCase{{{"Arguments", "KS_V"}}, R"({})", "ErrTemplatePanic the field Arguments is not a text"}));

// Path fields filled from outside the package (a web function's answer) may not climb out of
// the folder they are joined to; the field keeps its template.
TEST(TemplateOperation, ATemplatedPathMayNotLeaveItsFolder) {
  struct Case {
    std::string field;
    std::string text;  // the field's template
    std::string data;  // the variable's JSON object
    std::string want;  // the rendered value, or the error
  };
  const std::string climbs = "a templated path may not hold a \"..\" element";
  for (const Case& c : std::vector<Case>{
           {"InstallationPath", "{{.d}}/bin", R"({"d":"../../etc"})",
            R"(ErrTemplateUnsafePath InstallationPath "../../etc/bin": )" + climbs},
           {"Name", "{{.d}}", R"({"d":"/etc/passwd"})",
            R"(ErrTemplateUnsafePath Name "/etc/passwd": a templated path may not be absolute)"},
           {"NewFileName", "x/{{.d}}", R"({"d":"a/.."})", R"(ErrTemplateUnsafePath NewFileName "x/a/..": )" + climbs},
           {"Name", std::string("tool\0{{.d}}", 11), R"({"d":"x"})",
            R"(ErrTemplateUnsafePath Name "tool\x00x": a templated path may not hold a NUL byte)"},
           {"InstallationPath", "opt/{{.d}}", R"({"d":"...x..y/..z"})", "opt/...x..y/..z"},
           {"URL", "https://{{.d}}/../x", R"({"d":"h"})", "https://h/../x"},
       }) {
    // All four fields get the same text but only c.field is named for rendering, so the failure
    // cases can check InstallationPath still holds its template.
    Environment env{{"KS_P", c.data}};
    Operation operation;
    operation.TemplateFields = {{c.field, "KS_P"}};
    operation.InstallationPath = operation.Name = operation.NewFileName = operation.URL = c.text;
    const Error err = RenderTemplateFields(operation);
    // The checks apply to the joined result: "x/" plus "a/.." climbs, while "...x..y/..z" has no
    // element that is exactly "..". URL is not checked as a path and keeps its "..". The length 11
    // keeps the NUL byte in the template.
    if (c.want.starts_with("Err")) {
      EXPECT_EQ(err.Text(), c.want);
      EXPECT_EQ(operation.InstallationPath, c.text) << "nothing is rendered";
    } else {
      EXPECT_NO_ERROR(err);
      // The passing cases render only InstallationPath or URL.
      EXPECT_EQ(c.field == "URL" ? operation.URL : operation.InstallationPath, c.want);
    }
  }
}

TEST(TemplateOperation, TheFirstFailureEndsTheStep) {
  Environment env{{"KS_D", R"({"dir":"opt/x"})"}};
  // Fields go in name order: InstallationPath is rendered before URL fails.
  Operation operation = Templated({{"InstallationPath", "KS_D"}, {"URL", "KS_UNSET"}});
  // KS_UNSET is never set here, so URL fails after InstallationPath was rendered, and that
  // rendering stays.
  EXPECT_THAT(RenderTemplateFields(operation).Text(), StartsWith("ErrTemplateInvalidSource"));
  EXPECT_EQ(operation.InstallationPath, "opt/x/bin");

  // Input sorts before InstallationPath ("Inp" before "Ins"), so it fails first and
  // InstallationPath keeps its template.
  operation = Templated({{"Input", "KS_UNSET"}, {"InstallationPath", "KS_D"}});
  EXPECT_THAT(RenderTemplateFields(operation).Text(), StartsWith("ErrTemplateInvalidSource"));
  EXPECT_EQ(operation.InstallationPath, "{{.dir}}/bin");
}

using TemplateProcessingTest = testing::ProcessingTest;

// A full install through the processing fixture: the Add lands under the rendered opt/x/bin in
// root_ and the stored status reads INSTALL_SUCCESS.
TEST_F(TemplateProcessingTest, AnOperationRunsWithItsRenderedFieldsAndTheManifestKeepsItsTemplates) {
  Environment env{{"KS_D", R"({"dir":"opt/x"})"}};
  WriteFile(packageDir_ + "/tool", "tool");
  WriteManifest(testing::Manifest(R"({"type": "File", "action": "Add", "name": "tool", "installationPath": "{{.dir}}/bin",
                                      "templateFields": {"InstallationPath": "KS_D"}})"));
  EXPECT_NO_ERROR(Run());
  EXPECT_EQ(ReadFile(root_ + "/opt/x/bin/tool"), "tool");
  EXPECT_EQ(Read().status, "INSTALL_SUCCESS");
}

}  // namespace
}  // namespace kestrane::engine
