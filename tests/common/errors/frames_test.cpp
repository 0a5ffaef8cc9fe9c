// Printing frames: names and lines read from the files that hold the code, and files that cannot
// be read (stripped, damaged) giving the shorter forms instead of a crash.
#include <link.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <random>
#include <string>

#include "common/errors/dwarf_lines.h"
#include "common/errors/elf_file.h"
#include "common/errors/exception.h"
#include "tests/support/scoped_temp_dir.h"
#include "tests/support/test_files.h"

namespace kestrane::errors {
namespace {

int calledAtLine = 0;

// The return address of a call made on a known line of this file.
__attribute__((noinline)) std::uintptr_t ReturnAddress() {
  return reinterpret_cast<std::uintptr_t>(__builtin_return_address(0));
}

__attribute__((noinline)) std::uintptr_t CallSite() {
  calledAtLine = __LINE__ + 1;
  std::uintptr_t pc = ReturnAddress();
  asm volatile("" ::: "memory");  // keeps the call from becoming a jump
  return pc;
}

std::string Frame(std::uintptr_t pc) {
  std::string out;
  AppendFrame(out, pc);
  return out;
}

const char kData[] = "not code";

// Where this program is loaded: its link-time addresses are run-time ones less this.
std::uintptr_t ProgramBias() {
  std::uintptr_t bias = 0;
  // The program itself comes first.
  dl_iterate_phdr([](dl_phdr_info* info, size_t, void* data) { return *static_cast<std::uintptr_t*>(data) = info->dlpi_addr, 1; },
                  &bias);
  return bias;
}

TEST(Frames, PrintFunctionFileAndLine) {
  const std::string frame = Frame(CallSite());
  EXPECT_TRUE(frame.starts_with("\t\tkestrane::errors::(anonymous namespace)::CallSite()\n\t")) << frame;
  EXPECT_TRUE(frame.ends_with("/frames_test.cpp:" + std::to_string(calledAtLine) + "\n")) << frame;
}

TEST(Frames, LibraryWithoutLineTablesPrintsItsPathAndLineZero) {
  // getpid lives in the C library, which carries symbols but no line tables.
  const std::string frame = Frame(reinterpret_cast<std::uintptr_t>(&::getpid) + 1);
  EXPECT_TRUE(frame.starts_with("\t\t")) << frame;
  EXPECT_NE(frame.find("getpid\n\t/"), std::string::npos) << frame;
  EXPECT_TRUE(frame.ends_with("libc.so.6:0\n")) << frame;
}

TEST(Frames, AddressOutsideAnyFunctionIsUnknown) {
  for (std::uintptr_t pc : {std::uintptr_t{0}, std::uintptr_t{1}, reinterpret_cast<std::uintptr_t>(kData) + 1,
                            reinterpret_cast<std::uintptr_t>(std::make_unique<int>(1).get())}) {
    EXPECT_EQ(Frame(pc), "\t\tunknown:0\n") << pc;
  }
}

// A copy of this test program with one section overwritten by random bytes, or cut short.
class DamagedProgram : public ::testing::Test {
 protected:
  std::string program_ = std::filesystem::read_symlink("/proc/self/exe").string();
  testing::ScopedTempDir dir_;
  std::string copy_ = dir_ / "program";
};

TEST_F(DamagedProgram, DamagedDebuggingSectionsNeverCrashTheLookup) {
  const std::uint64_t address = reinterpret_cast<std::uintptr_t>(&CallSite) - ProgramBias();
  const std::string original = testing::ReadFile(program_);
  for (const char* name : {".debug_aranges", ".debug_info", ".debug_abbrev", ".debug_line", ".debug_line_str",
                           ".symtab", ".strtab", ".shstrtab"}) {
    const elf::Section section = elf::File(program_).Find(name);
    ASSERT_TRUE(section.found) << name;
    for (unsigned seed = 1; seed <= 4; ++seed) {
      std::string bytes = original;
      std::mt19937 random(seed);
      // Whole sections, or only a part of them, so that parsing gets far before it goes wrong.
      const std::uint64_t from = section.offset + (seed % 2 == 0 ? 0 : section.size / 2);
      for (std::uint64_t i = from; i < section.offset + section.size; ++i) bytes[i] = static_cast<char>(random());
      testing::WriteFile(copy_, bytes);
      const elf::File file(copy_);
      (void)file.FunctionAt(address);
      (void)dwarf::LineAt(file, address);
    }
  }
}

TEST_F(DamagedProgram, CutShortOrNotAnElfFile) {
  const std::uint64_t address = reinterpret_cast<std::uintptr_t>(&CallSite) - ProgramBias();
  const std::string bytes = testing::ReadFile(program_);
  for (std::size_t size : {std::size_t{0}, std::size_t{10}, std::size_t{64}, bytes.size() / 2, bytes.size() - 100}) {
    testing::WriteFile(copy_, bytes.substr(0, size));
    const elf::File file(copy_);
    EXPECT_EQ(file.FunctionAt(address), "") << size;
    EXPECT_FALSE(dwarf::LineAt(file, address).found) << size;
  }
  testing::WriteFile(copy_, "#!/bin/sh\necho not a program\n");
  EXPECT_FALSE(elf::File(copy_).ok());
  EXPECT_FALSE(elf::File(dir_ / "missing").ok());
}

}  // namespace
}  // namespace kestrane::errors
