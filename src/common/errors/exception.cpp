#include "common/errors/exception.h"

#include <backtrace.h>
#include <cxxabi.h>
#include <execinfo.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>

namespace kestrane::errors {
namespace {

backtrace_state* SymbolState() {
  // Created once and never freed, as the library requires.
  static backtrace_state* state = backtrace_create_state(nullptr, /*threaded=*/1, nullptr, nullptr);
  return state;
}

std::string Demangle(const char* name) {
  if (name == nullptr) return {};
  int status = 0;
  char* demangled = abi::__cxa_demangle(name, nullptr, nullptr, &status);
  if (status != 0 || demangled == nullptr) return name;
  std::string result(demangled);
  std::free(demangled);
  return result;
}

struct FrameInfo {
  std::string function;
  std::string file;
  int line = 0;
  bool found = false;
};

int OnPcInfo(void* data, uintptr_t, const char* file, int line, const char* function) {
  auto* info = static_cast<FrameInfo*>(data);
  if (info->found || function == nullptr) return 0;
  info->function = Demangle(function);
  info->file = file ? file : "";
  info->line = line;
  info->found = true;
  return 1;  // the innermost (inlined) function is the code at this address
}

void OnSymInfo(void* data, uintptr_t, const char* symbol, uintptr_t, uintptr_t) {
  auto* info = static_cast<FrameInfo*>(data);
  if (symbol == nullptr) return;
  info->function = Demangle(symbol);
  info->found = true;
}

void OnError(void*, const char*, int) {}

FrameInfo Resolve(std::uintptr_t pc) {
  FrameInfo info;
  backtrace_state* state = SymbolState();
  if (state == nullptr) return info;
  // Return addresses point after the call; look up the call itself.
  backtrace_pcinfo(state, pc - 1, OnPcInfo, OnError, &info);
  if (!info.found) backtrace_syminfo(state, pc - 1, OnSymInfo, OnError, &info);
  return info;
}

}  // namespace

void AppendFrame(std::string& out, std::uintptr_t pc) {
  const FrameInfo info = Resolve(pc);
  if (!info.found) {
    out += "\t\tunknown:0\n";
    return;
  }
  AppendF(out, "\t\t%s\n\t%s:%d\n", info.function, info.file, info.line);
}

Exception::Exception(std::string code, Error inner, std::vector<std::uintptr_t> callers)
    : code_(std::move(code)), inner_(std::move(inner)), callers_(std::move(callers)) {}

void Exception::FormatTo(std::string& out, const FormatSpec& spec) const {
  if (spec.verb == 's') {
    out += code_;
    out += '\n';
    return;
  }
  if (spec.verb != 'v') return;
  out += code_;
  out += '\n';
  if (!data_.empty()) {
    out += "\tdata-";
    FormatSpec mapSpec;
    mapSpec.plus = spec.plus;
    format_internal::AppendValue(out, data_, mapSpec);
    out += '\n';
  }
  const size_t frames = spec.plus ? callers_.size() : std::min<size_t>(callers_.size(), 1);
  for (size_t i = 0; i < frames; ++i) AppendFrame(out, callers_[i]);
  if (inner_) {
    inner_.FormatTo(out, spec);
    out += '\n';
  }
}

__attribute__((noinline)) Error New(std::string code, Error inner) {
  // The frames in front of New's caller are not always just New: a sanitizer interposes its own
  // frame on backtrace(). The caller's frame is the one holding New's return address.
  constexpr int kSlack = 4;
  void* frames[Exception::kMaxFrames + kSlack];
  const int n = backtrace(frames, Exception::kMaxFrames + kSlack);
  void* const returnAddress = __builtin_return_address(0);
  int first = std::min(n, 1);
  for (int i = 0; i < n; ++i) {
    if (frames[i] == returnAddress) {
      first = i;
      break;
    }
  }
  const int last = std::min(n, first + Exception::kMaxFrames);
  std::vector<std::uintptr_t> callers;
  for (int i = first; i < last; ++i) callers.push_back(reinterpret_cast<std::uintptr_t>(frames[i]));
  return Error(std::make_shared<Exception>(std::move(code), std::move(inner), std::move(callers)));
}

std::string CodeOf(const Error& error) {
  if (const auto* e = error.As<Exception>()) return e->GetErrorCode();
  return error.Text();
}

}  // namespace kestrane::errors
