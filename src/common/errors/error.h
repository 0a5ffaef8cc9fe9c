// Errors are values. `Error` is null when there is no error; otherwise it shares an immutable
// error object that knows its text ("%v") and its detailed form ("%+v").
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "common/format/format.h"

namespace kestrane {

class ErrorObject {
 public:
  virtual ~ErrorObject() = default;
  // The message: what "%v" and "%s" print.
  virtual std::string Text() const = 0;
  // Prints the error for one placeholder; by default the text, for every verb.
  virtual void FormatTo(std::string& out, const FormatSpec& spec) const;
};

class [[nodiscard]] Error {
 public:
  Error() = default;
  Error(std::nullptr_t) {}
  explicit Error(std::shared_ptr<const ErrorObject> object) : object_(std::move(object)) {}

  explicit operator bool() const { return object_ != nullptr; }
  bool ok() const { return object_ == nullptr; }

  // The message; empty for no error.
  std::string Text() const { return object_ ? object_->Text() : std::string(); }

  // The error object as a T, or null when it is something else.
  template <class T>
  const T* As() const {
    return dynamic_cast<const T*>(object_.get());
  }

  // "<nil>" for no error, otherwise the object's own form.
  void FormatTo(std::string& out, const FormatSpec& spec) const;

  // Marks a deliberately ignored error at a call site.
  void Ignore() const {}

 private:
  std::shared_ptr<const ErrorObject> object_;
};

// A plain error with a fixed message.
Error NewError(std::string message);

// An error whose message is Sprintf(format, args...).
template <class... Args>
Error Errorf(std::string_view format, const Args&... args) {
  return NewError(Sprintf(format, args...));
}

namespace errors_internal {
// Stops the program with `error`'s text on standard error: a Result's value was read where it
// holds none. A fault of the caller, which must check ok() first.
[[noreturn]] void NoValue(const Error& error);
}  // namespace errors_internal

// A value or an error. Reading the value of a Result that holds none stops the program in the
// check build (built without NDEBUG), naming the error, instead of reading an empty value.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : value_(std::move(value)) {}
  Result(Error error) : error_(std::move(error)) {}

  bool ok() const { return !error_; }
  const Error& error() const { return error_; }

  T& value() & { return (check(), *value_); }
  const T& value() const& { return (check(), *value_); }
  T&& value() && { return (check(), std::move(*value_)); }
  T* operator->() { return (check(), &*value_); }
  const T* operator->() const { return (check(), &*value_); }
  T& operator*() { return (check(), *value_); }
  const T& operator*() const { return (check(), *value_); }

 private:
  void check() const {
#ifndef NDEBUG
    if (!value_) errors_internal::NoValue(error_);
#endif
  }

  std::optional<T> value_;
  Error error_;
};

}  // namespace kestrane
