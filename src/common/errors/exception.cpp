#include "common/errors/exception.h"

#include <cxxabi.h>
#include <execinfo.h>
#include <link.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <unordered_map>

#include "common/errors/dwarf_lines.h"
#include "common/errors/elf_file.h"

namespace kestrane::errors {
namespace {

std::string Demangle(const std::string& name) {
  int status = 0;
  char* demangled = abi::__cxa_demangle(name.c_str(), nullptr, nullptr, &status);
  if (status != 0 || demangled == nullptr) return name;
  std::string result(demangled);
  std::free(demangled);
  return result;
}

// The loaded file that holds a code address, and the address as that file's own.
struct Module {
  std::string path;
  std::string shown;  // the path a frame without line tables prints
  std::uint64_t address = 0;
  bool found = false;
};

std::string ProgramPath() {
  char path[4096];
  const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path);
  return n > 0 ? std::string(path, static_cast<std::size_t>(n)) : "/proc/self/exe";
}

Module ModuleOf(std::uintptr_t pc) {
  Module module;
  struct Search {
    std::uintptr_t pc;
    Module* module;
  } search{pc, &module};
  dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* data) {
        auto* s = static_cast<Search*>(data);
        for (int i = 0; i < info->dlpi_phnum; ++i) {
          const ElfW(Phdr)& segment = info->dlpi_phdr[i];
          const std::uintptr_t start = info->dlpi_addr + segment.p_vaddr;
          if (segment.p_type != PT_LOAD || s->pc < start || s->pc - start >= segment.p_memsz) continue;
          // The program itself has no name here; its file stays reachable through /proc even
          // when an update has replaced it on disk.
          const bool program = info->dlpi_name == nullptr || info->dlpi_name[0] == '\0';
          if (program) {
            *s->module = {"/proc/self/exe", ProgramPath(), s->pc - info->dlpi_addr, true};
          } else {
            *s->module = {info->dlpi_name, info->dlpi_name, s->pc - info->dlpi_addr, true};
          }
          return 1;
        }
        return 0;
      },
      &search);
  return module;
}

struct FrameInfo {
  std::string function;
  std::string file;
  int line = 0;
  bool found = false;
};

// The function, file and line of a return address, read from the file that holds the code.
// The function is the one the symbol table names, the file and line those of the call itself
// (inside inlined code they are the inlined code's). A file without line tables gives its own
// path and line 0.
FrameInfo Resolve(std::uintptr_t pc) {
  FrameInfo info;
  if (pc == 0) return info;
  // Return addresses point after the call; look up the call itself.
  const Module module = ModuleOf(pc - 1);
  if (!module.found) return info;
  const elf::File file(module.path);
  if (!file.ok()) return info;
  const std::string symbol = file.FunctionAt(module.address);
  if (symbol.empty()) return info;
  info.function = Demangle(symbol);
  info.found = true;
  dwarf::SourceLine line = dwarf::LineAt(file, module.address);
  info.file = line.found ? std::move(line.file) : module.shown;
  info.line = line.line;
  return info;
}

std::string FrameText(std::uintptr_t pc) {
  const FrameInfo info = Resolve(pc);
  if (!info.found) return "\t\tunknown:0\n";
  return Sprintf("\t\t%s\n\t%s:%d\n", info.function, info.file, info.line);
}

}  // namespace

void AppendFrame(std::string& out, std::uintptr_t pc) {
  // Resolving reads the program's file, a few milliseconds a frame; the same failures repeat
  // (a parser rejecting input after input), so the texts of the first frames resolved are kept.
  // The bound keeps the kept texts to a few hundred kilobytes.
  constexpr std::size_t kKeptFrames = 2048;
  static std::mutex mutex;
  static std::unordered_map<std::uintptr_t, std::string> kept;
  {
    std::lock_guard lock(mutex);
    if (auto it = kept.find(pc); it != kept.end()) {
      out += it->second;
      return;
    }
  }
  std::string text = FrameText(pc);
  out += text;
  std::lock_guard lock(mutex);
  if (kept.size() < kKeptFrames) kept.emplace(pc, std::move(text));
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
