// Classification of failure messages into the two-level error codes of the status rows.
#pragma once

#include <string>
#include <string_view>
#include <tuple>

#include "common/fields/fields.h"

namespace kestrane::errors {

// One code: Type "_" App "_" Error, for example "Err_Kestrane_Proxy".
struct errorCode {
  std::string Type;
  std::string App;
  std::string Error;

  std::string Text() const;
};

constexpr auto FieldTable(const errorCode*) {
  using records::Field;
  return records::Table("errorCode", Field{"Type", "Type", &errorCode::Type},
                        Field{"App", "App", &errorCode::App},
                        Field{"Error", "Error", &errorCode::Error});
}

struct ErrorDetails {
  std::string errorCode;
  std::string subErrorCode;
  std::string message;
};

// A main and a sub code with the failure message they describe.
class ErrorCodePair {
 public:
  explicit ErrorCodePair(std::string message);
  ErrorDetails GetErrorDetails() const;
  void SetErrorCodes(std::string main, std::string sub);

 private:
  errorCode MainErrorCode;
  errorCode SubErrorCode;
  std::string ErrorMesssage;
};

struct CodePair {
  std::string main;
  std::string sub;
  bool operator==(const CodePair&) const = default;
};

// The (main, sub) categories that a message names; ("Internal", "Operational") when it names
// none. Matching is case-sensitive and searches the whole text, "FileSystem" first.
CodePair DetermineErrorCodePair(std::string_view message);

// The ErrorCode, SubErrorCode and StackTrace fields of a status row for a failure message and
// the status being written.
ErrorDetails GetStatusErrorDetails(std::string_view message, std::string_view status);

}  // namespace kestrane::errors
