#include "common/errors/codes.h"

#include <array>

#include "common/format/format.h"

namespace kestrane::errors {
namespace {

struct Category {
  std::string_view main;
  std::array<std::string_view, 4> subs;  // tested in this order; empty entries end the list
};

constexpr std::array<Category, 4> kCategories{{
    {"FileSystem", {"Database", "AccessDenied", "Diskfull", "FileNotFound"}},
    {"Network", {"Connection", "Proxy", "", ""}},
    {"Download", {"ChecksumValidationFailed", "", "", ""}},
    {"Internal", {"FalseAlarm", "ProcessRunning", "InstallFailure", ""}},
}};

constexpr std::string_view kFallbackMain = "Internal";
constexpr std::string_view kFallbackSub = "Operational";

}  // namespace

std::string errorCode::Text() const { return Sprintf("%v_%v_%v", Type, App, Error); }

ErrorCodePair::ErrorCodePair(std::string message)
    : MainErrorCode{"Err", "Kestrane", std::string(kFallbackMain)},
      SubErrorCode{"Err", "Kestrane", std::string(kFallbackSub)},
      ErrorMesssage(std::move(message)) {}

ErrorDetails ErrorCodePair::GetErrorDetails() const {
  return {MainErrorCode.Text(), SubErrorCode.Text(), ErrorMesssage};
}

void ErrorCodePair::SetErrorCodes(std::string main, std::string sub) {
  MainErrorCode.Error = std::move(main);
  SubErrorCode.Error = std::move(sub);
}

CodePair DetermineErrorCodePair(std::string_view message) {
  for (const Category& category : kCategories) {
    if (message.find(category.main) == std::string_view::npos) continue;
    for (std::string_view sub : category.subs) {
      if (!sub.empty() && message.find(sub) != std::string_view::npos)
        return {std::string(category.main), std::string(sub)};
    }
    break;  // a matched category ends the search even without its sub code
  }
  return {std::string(kFallbackMain), std::string(kFallbackSub)};
}

ErrorDetails GetStatusErrorDetails(std::string_view message, std::string_view status) {
  ErrorCodePair pair{std::string(message)};
  if (status == "INSTALL_FAILURE" || status == "UNINSTALL_FAILURE") {
    pair.SetErrorCodes("Internal", "InstallFailure");
    return pair.GetErrorDetails();
  }
  if (status == "FAILURE" || status == "INVALID" || status == "RESTORE_FAILURE") {
    CodePair codes = DetermineErrorCodePair(message);
    pair.SetErrorCodes(std::move(codes.main), std::move(codes.sub));
    return pair.GetErrorDetails();
  }
  return {"", "", std::string(message)};
}

}  // namespace kestrane::errors
