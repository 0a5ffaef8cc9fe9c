// The coded error value: an error code (also its message), an optional inner error, the call
// stack captured where it was made, and optional extra data.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "common/errors/error.h"

namespace kestrane::errors {

class Exception final : public ErrorObject {
 public:
  static constexpr int kMaxFrames = 32;

  Exception(std::string code, Error inner, std::vector<std::uintptr_t> callers);

  std::string Text() const override { return code_; }
  const std::string& GetErrorCode() const { return code_; }
  const Error& GetInnerError() const { return inner_; }
  const std::map<std::string, std::string>& GetData() const { return data_; }
  const std::vector<std::uintptr_t>& Callers() const { return callers_; }
  // The inner error's: "%v" prints it.
  const std::vector<Classification>& Classifications() const override { return inner_.Classifications(); }

  // "%s": the code and a line feed. "%v": the code line, the data line when there is data,
  // the first frame, then the inner error in "%v" form and a line feed. "%+v": every frame and
  // the inner error in "%+v" form. Any other verb prints nothing.
  void FormatTo(std::string& out, const FormatSpec& spec) const override;

 private:
  std::string code_;
  Error inner_;
  std::vector<std::uintptr_t> callers_;
  std::map<std::string, std::string> data_;
};

// Makes an Exception with the given code and cause; the first captured frame is New's caller.
Error New(std::string code, Error inner = nullptr);

// The code of an Exception, or the text of any other error.
std::string CodeOf(const Error& error);

// Appends one frame in the printed frame form: "\t\t<function>\n\t<file>:<line>\n", read from
// the file that holds the code at the return address `pc`; "\t\tunknown:0\n" when no function
// holds it, the file's own path and line 0 when the file has no line tables. Keeps the texts of
// the first 2,048 frames it resolves. Thread-safe.
void AppendFrame(std::string& out, std::uintptr_t pc);

}  // namespace kestrane::errors
