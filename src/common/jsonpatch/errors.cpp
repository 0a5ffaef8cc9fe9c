/*
 * Defines the patch engine's four base errors as function-local statics, so each accessor returns
 * the same Error object on every call. Wrap builds a WrappedError whose text joins its message and
 * the cause's text, and whose classifications are the cause's. Is walks down the chain of wrapped
 * causes, comparing each level with the base, and stops at the first level that is not a
 * WrappedError.
 */
#include "common/jsonpatch/errors.h"

#include <memory>
#include <utility>

namespace kestrane::jsonpatch {
namespace {

class WrappedError final : public ErrorObject {
 public:
  WrappedError(std::string message, Error cause) : message_(std::move(message)), cause_(std::move(cause)) {}

  // A wrapper with an empty cause prints as its message alone.
  std::string Text() const override { return cause_ ? message_ + ": " + cause_.Text() : message_; }
  const Error& Cause() const { return cause_; }
  const std::vector<errors::Classification>& Classifications() const override { return cause_.Classifications(); }

 private:
  std::string message_;
  Error cause_;
};

}  // namespace

const Error& ErrTestFailed() {
  static const Error error = NewError("test failed");
  return error;
}

const Error& ErrMissing() {
  static const Error error = NewError("missing value");
  return error;
}

const Error& ErrInvalidState() {
  static const Error error = NewError("invalid state detected");
  return error;
}

const Error& ErrInvalidIndex() {
  static const Error error = NewError("invalid index referenced");
  return error;
}

Error Wrap(Error cause, std::string message) {
  return Error(std::make_shared<WrappedError>(std::move(message), std::move(cause)));
}

bool Is(const Error& error, const Error& base) {
  for (const Error* current = &error; *current;) {
    // Compares the objects the two errors point to, not their texts, so a new error with the same
    // message as a base does not match.
    if (current->As<ErrorObject>() == base.As<ErrorObject>()) return true;
    const auto* wrapped = current->As<WrappedError>();
    if (wrapped == nullptr) return false;
    current = &wrapped->Cause();
  }
  return false;
}

}  // namespace kestrane::jsonpatch
