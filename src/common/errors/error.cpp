/*
 * Implements the error values: NewError wraps a message and optional classifications in a shared
 * MessageError, and Error forwards formatting and classifications to the object it holds, falling
 * back when it holds none. NoValue reports a Result read without a value.
 */
#include "common/errors/error.h"

#include <cstdio>
#include <cstdlib>

namespace kestrane {
namespace {

class MessageError final : public ErrorObject {
 public:
  MessageError(std::string message, std::vector<errors::Classification> carried)
      : message_(std::move(message)), carried_(std::move(carried)) {}
  std::string Text() const override { return message_; }
  const std::vector<errors::Classification>& Classifications() const override { return carried_; }

 private:
  std::string message_;
  std::vector<errors::Classification> carried_;
};

// One static empty list, so the references returned for objects without classifications stay
// valid.
const std::vector<errors::Classification>& None() {
  static const std::vector<errors::Classification> none;
  return none;
}

}  // namespace

void ErrorObject::FormatTo(std::string& out, const FormatSpec&) const { out += Text(); }

const std::vector<errors::Classification>& ErrorObject::Classifications() const { return None(); }

const std::vector<errors::Classification>& Error::Classifications() const {
  return object_ ? object_->Classifications() : None();
}

void Error::FormatTo(std::string& out, const FormatSpec& spec) const {
  if (!object_) {
    out += "<nil>";
    return;
  }
  object_->FormatTo(out, spec);
}

Error NewError(std::string message) { return NewError(std::move(message), {}); }

Error NewError(std::string message, std::vector<errors::Classification> carried) {
  return Error(std::make_shared<MessageError>(std::move(message), std::move(carried)));
}

namespace errors_internal {

void NoValue(const Error& error) {
  // Prints the held error's text to stderr, then aborts without returning.
  std::fprintf(stderr, "Result::value() read without a value; the Result holds the error: %s\n",
               error ? error.Text().c_str() : "<nil>");
  std::abort();
}

}  // namespace errors_internal

}  // namespace kestrane
