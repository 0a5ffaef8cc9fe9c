#include "common/errors/codes.h"

#include <algorithm>
#include <array>
#include <type_traits>

#include "common/format/format.h"

namespace kestrane::errors {
namespace {

struct Family {
  Category main;
  std::array<SubCategory, 4> subs;  // tested in this order
  std::size_t count;
};

constexpr std::array<Family, 4> kFamilies{{
    {Category::kFileSystem,
     {SubCategory::kDatabase, SubCategory::kAccessDenied, SubCategory::kDiskFull, SubCategory::kFileNotFound},
     4},
    {Category::kNetwork, {SubCategory::kConnection, SubCategory::kProxy}, 2},
    {Category::kDownload, {SubCategory::kChecksumValidationFailed}, 1},
    {Category::kInternal, {SubCategory::kFalseAlarm, SubCategory::kProcessRunning, SubCategory::kInstallFailure}, 3},
}};

// The first family that `named` says the failure names, with the first of its sub-categories
// that `named` says it names: the one rule for texts and for classifications. A family named
// ends the search even without a sub-category.
template <class Named>
CodePair FirstNamed(const Named& named) {
  for (const Family& family : kFamilies) {
    if (!named(family.main)) continue;
    for (std::size_t i = 0; i < family.count; ++i) {
      if (named(family.subs[i])) return {std::string(NameOf(family.main)), std::string(NameOf(family.subs[i]))};
    }
    break;
  }
  return {std::string(NameOf(Category::kInternal)), std::string(NameOf(SubCategory::kOperational))};
}

}  // namespace

std::string ErrorCode::Text() const { return Sprintf("%v_%v_%v", Type, App, Error); }

ErrorCodePair::ErrorCodePair(std::string message)
    : MainErrorCode{"Err", "Kestrane", std::string(NameOf(Category::kInternal))},
      SubErrorCode{"Err", "Kestrane", std::string(NameOf(SubCategory::kOperational))},
      ErrorMessage(std::move(message)) {}

ErrorDetails ErrorCodePair::GetErrorDetails() const {
  return {MainErrorCode.Text(), SubErrorCode.Text(), ErrorMessage};
}

void ErrorCodePair::SetErrorCodes(std::string main, std::string sub) {
  MainErrorCode.Error = std::move(main);
  SubErrorCode.Error = std::move(sub);
}

CodePair DetermineErrorCodePair(std::string_view message) {
  return FirstNamed([message](auto category) { return message.find(NameOf(category)) != std::string_view::npos; });
}

CodePair Classify(const Error& failure) {
  const std::vector<Classification>& carried = failure.Classifications();
  if (carried.empty()) return DetermineErrorCodePair(failure.Text());
  // Each sub-category belongs to one category, so a carried sub-category is one of the
  // family's only when a failure of that family carries it.
  return FirstNamed([&carried](auto value) {
    return std::any_of(carried.begin(), carried.end(), [value](const Classification& c) {
      if constexpr (std::is_same_v<decltype(value), Category>) return c.category == value;
      else return c.sub == value;
    });
  });
}

ErrorDetails GetStatusErrorDetails(const Error& failure, std::string_view status) {
  ErrorCodePair pair{failure.Text()};
  if (status == "INSTALL_FAILURE" || status == "UNINSTALL_FAILURE") {
    pair.SetErrorCodes(std::string(NameOf(Category::kInternal)), std::string(NameOf(SubCategory::kInstallFailure)));
    return pair.GetErrorDetails();
  }
  if (status == "FAILURE" || status == "INVALID" || status == "RESTORE_FAILURE") {
    CodePair codes = Classify(failure);
    pair.SetErrorCodes(std::move(codes.main), std::move(codes.sub));
    return pair.GetErrorDetails();
  }
  return {"", "", failure.Text()};
}

}  // namespace kestrane::errors
