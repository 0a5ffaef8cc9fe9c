// Errors are values. `Error` is null when there is no error; otherwise it shares an immutable
// error object that knows its text ("%v") and its detailed form ("%+v").
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/errors/category.h"
#include "common/format/format.h"

namespace kestrane {

class ErrorObject {
 public:
  virtual ~ErrorObject() = default;
  // The message: what "%v" and "%s" print.
  virtual std::string Text() const = 0;
  // Prints the error for one placeholder; by default the text, for every verb.
  virtual void FormatTo(std::string& out, const FormatSpec& spec) const;
  // The categorized failures this error holds: its own and those of the errors its message
  // quotes. None for an error that nobody categorized.
  virtual const std::vector<errors::Classification>& Classifications() const;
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

  // The object's classifications; none for no error.
  const std::vector<errors::Classification>& Classifications() const;

  // "<nil>" for no error, otherwise the object's own form.
  void FormatTo(std::string& out, const FormatSpec& spec) const;

  // Marks a deliberately ignored error at a call site.
  void Ignore() const {}

 private:
  std::shared_ptr<const ErrorObject> object_;
};

// A plain error with a fixed message.
Error NewError(std::string message);

// An error with a fixed message that carries the classifications `carried`.
Error NewError(std::string message, std::vector<errors::Classification> carried);

namespace errors_internal {
// Adds the classifications of `arg` to `out` when `arg` is an error: a message that quotes an
// error carries its categories on, however deep the quoting goes.
template <class T>
void CarryFrom(std::vector<errors::Classification>& out, const T& arg) {
  if constexpr (std::is_same_v<T, Error>) {
    const std::vector<errors::Classification>& carried = arg.Classifications();
    out.insert(out.end(), carried.begin(), carried.end());
  }
}
}  // namespace errors_internal

// An error whose message is Sprintf(format, args...); it carries the classifications of the
// errors among `args`.
template <class... Args>
Error Errorf(std::string_view format, const Args&... args) {
  std::vector<errors::Classification> carried;
  (errors_internal::CarryFrom(carried, args), ...);
  return NewError(Sprintf(format, args...), std::move(carried));
}

namespace errors {

// A failure of `category` and `sub` with the program's error `code`, and the classifications of
// the errors among `args`. Its message is `format` filled with the category's name, the
// sub-category's name, the code and then `args`; with an empty code, the names and `args` only:
//
//   errors::Categorized(Category::kFileSystem, SubCategory::kDiskFull, "KSFileCopyError",
//                       "%s | %s | %s : Unable to copy file %s", path)
//     -> "FileSystem | Diskfull | KSFileCopyError : Unable to copy file <path>"
template <class... Args>
Error Categorized(Category category, SubCategory sub, std::string_view code, std::string_view format,
                  const Args&... args) {
  std::vector<Classification> carried{{category, sub, std::string(code)}};
  (errors_internal::CarryFrom(carried, args), ...);
  std::string text = code.empty() ? Sprintf(format, NameOf(category), NameOf(sub), args...)
                                  : Sprintf(format, NameOf(category), NameOf(sub), code, args...);
  return NewError(std::move(text), std::move(carried));
}

}  // namespace errors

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
