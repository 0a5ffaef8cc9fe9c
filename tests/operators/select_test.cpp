#include "operators/select.h"

#include <gtest/gtest.h>

#include "common/seam.h"
#include "operators/file/actions.h"
#include "operators/file/file_operator.h"
#include "operators/service/service_operator.h"

namespace kestrane::operators {
namespace {

// An operator that only says which factory made it.
struct Made : Operator {
  explicit Made(std::string kind) : kind(std::move(kind)) {}
  Outcome Process(std::string_view, const settings::RunValues&) override { return {}; }
  std::string kind;
};

settings::RunValues RunAt(std::string agentRoot) {
  settings::RunValues run;
  run.agentRoot = std::move(agentRoot);
  return run;
}

std::string KindOf(const Operator* op) {
  if (dynamic_cast<const FileOperator*>(op)) return "File";
  if (dynamic_cast<const ServiceOperator*>(op)) return "Service";
  if (dynamic_cast<const DefaultOperator*>(op)) return "Default";
  if (const auto* made = dynamic_cast<const Made*>(op)) return made->kind;
  return "?";
}

TEST(GetOperator, ChoosesByExactTypeAndForConfigurationByVersion) {
  ScopedOverride merge(NewConfigOperator, [](auto&&...) { return std::make_unique<Made>("Merge"); });
  ScopedOverride patch(NewJSONPatchOperator, [](auto&&...) { return std::make_unique<Made>("JSONPatch"); });
  struct Case {
    std::string version, type, want;
  };
  for (const Case& c : std::vector<Case>{{"1.0", "File", "File"},
                                         {"2.0", "File", "File"},
                                         {"1.0", "Service", "Service"},
                                         {"2.0", "Service", "Service"},
                                         {"2.0", "Configuration", "JSONPatch"},
                                         {"1.0", "Configuration", "Merge"},
                                         {"", "Configuration", "Merge"},
                                         {"2", "Configuration", "Merge"},
                                         {"2.0.0", "Configuration", "Merge"},
                                         {" 2.0", "Configuration", "Merge"},
                                         {"2.0", "configuration", "Default"},
                                         {"1.0", "file", "Default"},
                                         {"1.0", "", "Default"}}) {
    const std::unique_ptr<Operator> op = GetOperator(c.version, c.type, {}, "pkg", nullptr, nullptr);
    EXPECT_EQ(KindOf(op.get()), c.want) << "version '" << c.version << "' type '" << c.type << "'";
  }
}

// What the selected operator runs comes from the operation, the package's folder and the
// package's own record it was given.
TEST(GetOperator, FileOperatorRunsTheOperationOnThePackagesFolderAndRecord) {
  model::Operation operation;
  operation.Action = "Execute";
  operation.Name = "setup.sh";
  store::PackageInstallationStatus status;
  std::string ran;
  const store::PackageInstallationStatus* record = nullptr;
  ScopedOverride execute(ExecuteAction, [&](std::string_view, const model::Operation& op, const std::string& manifestPath,
                                            store::PackageInstallationStatus* given, std::int64_t) {
    ran = manifestPath + "/" + op.Name;
    record = given;
    return nullptr;
  });
  const Outcome outcome = GetOperator("1.0", "File", operation, "pkgdir", &status, nullptr)->Process("tx", RunAt("/agent"));
  EXPECT_FALSE(outcome.err);
  EXPECT_EQ(ran, "pkgdir/setup.sh");
  EXPECT_EQ(record, &status);
}

TEST(GetOperator, UnknownTypeSucceedsWithoutEffect) {
  model::Operation operation;
  operation.Type = "file";
  operation.Action = "Remove";
  const Outcome outcome =
      GetOperator("1.0", "file", operation, "pkg", nullptr, nullptr)->Process("tx", RunAt("/nonexistent"));
  EXPECT_FALSE(outcome.rollback);
  EXPECT_FALSE(outcome.err);
}

TEST(GetOperator, ConfigurationOperatorsOfThisBuildFailClearly) {
  ScopedOverride mergeStandIn(NewConfigOperator, newConfigOperatorUnavailable);
  ScopedOverride patchStandIn(NewJSONPatchOperator, newJSONPatchOperatorUnavailable);
  model::Operation operation;
  operation.RestoreOnFailure = true;
  const Outcome merge = GetOperator("1.0", "Configuration", operation, "pkg", nullptr, nullptr)->Process("tx", RunAt(".."));
  EXPECT_TRUE(merge.rollback);
  EXPECT_EQ(merge.err.Text(),
            "Internal | Operational | KSConfigOperationError : Configuration operator merge is not available in this build");
  // A stand-in fails its package whatever the operation's own wish.
  const Outcome patch = GetOperator("2.0", "Configuration", {}, "pkg", nullptr, nullptr)->Process("tx", RunAt(".."));
  EXPECT_TRUE(patch.rollback);
  EXPECT_NE(patch.err.Text().find("Configuration operator JSON patch is not available"), std::string::npos);
}

}  // namespace
}  // namespace kestrane::operators
