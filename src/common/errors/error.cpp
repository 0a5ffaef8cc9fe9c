#include "common/errors/error.h"

#include <cstdio>
#include <cstdlib>

namespace kestrane {
namespace {

class MessageError final : public ErrorObject {
 public:
  explicit MessageError(std::string message) : message_(std::move(message)) {}
  std::string Text() const override { return message_; }

 private:
  std::string message_;
};

}  // namespace

void ErrorObject::FormatTo(std::string& out, const FormatSpec&) const { out += Text(); }

void Error::FormatTo(std::string& out, const FormatSpec& spec) const {
  if (!object_) {
    out += "<nil>";
    return;
  }
  object_->FormatTo(out, spec);
}

Error NewError(std::string message) {
  return Error(std::make_shared<MessageError>(std::move(message)));
}

namespace errors_internal {

void NoValue(const Error& error) {
  std::fprintf(stderr, "Result::value() read without a value; the Result holds the error: %s\n",
               error ? error.Text().c_str() : "<nil>");
  std::abort();
}

}  // namespace errors_internal

}  // namespace kestrane
