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
  Environment(std::initializer_list<std::pair<const char*, std::string>> variables) {
    for (const auto& [name, value] : variables) {
      ::setenv(name, value.c_str(), 1);
      names_.push_back(name);
    }
  }
  ~Environment() {
    for (const char* name : names_) ::unsetenv(name);
  }

 private:
  std::vector<const char*> names_;
};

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
  EXPECT_NO_ERROR(templateOperationImpl(operation));
  EXPECT_EQ(operation.InstallationPath, "opt/x/bin");
  // The literal text stays; the inserted value is escaped.
  EXPECT_EQ(operation.URL, "https://h.example/get?a=1&b=x&amp;y");
}

TEST(TemplateOperation, AVariableOfTenMegabytesRenders) {
  Environment env{{"KS_BIG", R"({"dir":"opt/x","pad":")" + std::string(10 << 20, 'p') + R"("})"}};
  Operation operation = Templated({{"InstallationPath", "KS_BIG"}});
  EXPECT_NO_ERROR(templateOperationImpl(operation));
  EXPECT_EQ(operation.InstallationPath, "opt/x/bin");
}

struct FailureCase {
  std::map<std::string, std::string> fields;
  std::string variable;  // the value of KS_V; "<unset>" leaves it unset
  std::string want;      // the start of the error text
};

class TemplateFailure : public ::testing::TestWithParam<FailureCase> {};

TEST_P(TemplateFailure, IsNamedByItsStep) {
  const FailureCase& c = GetParam();
  if (c.variable != "<unset>") ::setenv("KS_V", c.variable.c_str(), 1);
  Operation operation = Templated(c.fields);
  operation.Name = "{{.a";
  const Error err = templateOperationImpl(operation);
  ::unsetenv("KS_V");
  EXPECT_THAT(err.Text(), StartsWith(c.want));
}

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

TEST(TemplateOperation, TheFirstFailureEndsTheStep) {
  Environment env{{"KS_D", R"({"dir":"opt/x"})"}};
  // Fields go in name order: InstallationPath is rendered before URL fails.
  Operation operation = Templated({{"InstallationPath", "KS_D"}, {"URL", "KS_UNSET"}});
  EXPECT_THAT(templateOperationImpl(operation).Text(), StartsWith("ErrTemplateInvalidSource"));
  EXPECT_EQ(operation.InstallationPath, "opt/x/bin");

  operation = Templated({{"Input", "KS_UNSET"}, {"InstallationPath", "KS_D"}});
  EXPECT_THAT(templateOperationImpl(operation).Text(), StartsWith("ErrTemplateInvalidSource"));
  EXPECT_EQ(operation.InstallationPath, "{{.dir}}/bin");
}

using TemplateProcessingTest = testing::ProcessingTest;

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
