// Classification of failures into the two-level error codes of the status rows.
#pragma once

#include <string>
#include <string_view>
#include <tuple>

#include "common/errors/error.h"
#include "common/fields/fields.h"

namespace kestrane::errors {

// One code: Type "_" App "_" Error, for example "Err_Kestrane_Proxy".
struct ErrorCode {
  std::string Type;
  std::string App;
  std::string Error;

  std::string Text() const;
};

constexpr auto FieldTable(const ErrorCode*) {
  using records::Field;
  return records::Table("ErrorCode", Field{"Type", "Type", &ErrorCode::Type}, Field{"App", "App", &ErrorCode::App},
                        Field{"Error", "Error", &ErrorCode::Error});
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
  ErrorCode MainErrorCode;
  ErrorCode SubErrorCode;
  std::string ErrorMessage;
};

struct CodePair {
  std::string main;
  std::string sub;
  bool operator==(const CodePair&) const = default;
};

// The (main, sub) categories that a message names; ("Internal", "Operational") when it names
// none. Matching is case-sensitive and searches the whole text, "FileSystem" first, then
// "Network", "Download" and "Internal"; a category found ends the search, with or without one
// of its sub-categories. For texts that carry no classification (the database's, a library's).
CodePair DetermineErrorCodePair(std::string_view message);

// The (main, sub) categories of `failure`. The same rule as DetermineErrorCodePair, applied to
// the classifications that `failure` carries rather than to its text: the first category (in
// that order) that one of them has, and of its sub-categories the first in table order that
// one of them has. A failure that carries none is classified by its text.
CodePair Classify(const Error& failure);

// The ErrorCode, SubErrorCode and StackTrace fields of a status row for a failure and the
// status being written; the StackTrace is the failure's text ("" for no failure).
ErrorDetails GetStatusErrorDetails(const Error& failure, std::string_view status);

}  // namespace kestrane::errors
