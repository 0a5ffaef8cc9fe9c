// Reads an ELF file's sections and symbols straight from the file, a few kilobytes at a time.
// Code addresses are turned into names only when a failure is printed; keeping nothing of the
// file in memory keeps that printing as light as the rest of the program.
#pragma once

#include <elf.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kestrane::errors::elf {

// A section's place in the file.
struct Section {
  std::uint64_t offset = 0;
  std::uint64_t size = 0;
  std::uint32_t link = 0;  // the section holding a symbol table's names
  bool found = false;
};

// A read-only file, closed with the object.
class File {
 public:
  explicit File(const std::string& path);
  ~File();
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  // False when the file cannot be opened or is not a 64-bit little-endian ELF file.
  bool ok() const { return ok_; }

  // Reads `size` bytes at `offset` into `out`; false when the file holds fewer.
  bool ReadAt(std::uint64_t offset, void* out, std::size_t size) const;

  // The section of that name; found is false when there is none.
  Section Find(std::string_view name) const;
  Section At(std::uint32_t index) const;

  // The name of the function whose code holds `address` (a link-time address), from the full
  // symbol table or, in a stripped file, the dynamic one; empty when no function holds it.
  std::string FunctionAt(std::uint64_t address) const;

 private:
  std::string FunctionIn(const Section& symbols, std::uint64_t address) const;

  int fd_ = -1;
  bool ok_ = false;
  std::vector<Elf64_Shdr> sections_;
  std::string sectionNames_;
};

// Reads little-endian values and DWARF's variable-length numbers from one range of a file.
// Reading past the range's end yields zeros and makes ok() false, so a parser reads on and
// checks once.
class Cursor {
 public:
  Cursor(const File& file, std::uint64_t begin, std::uint64_t end);
  Cursor(const File& file, const Section& section) : Cursor(file, section.offset, section.offset + section.size) {}

  bool ok() const { return ok_; }
  bool AtEnd() const { return at_ >= end_; }
  std::uint64_t Offset() const { return at_; }
  std::uint64_t End() const { return end_; }
  // Moves forward to an absolute file offset inside the range; anything else ends the reading.
  void Seek(std::uint64_t offset);
  void Skip(std::uint64_t count) { Seek(count > end_ - at_ ? end_ + 1 : at_ + count); }

  std::uint8_t U8();
  std::uint16_t U16() { return static_cast<std::uint16_t>(Fixed(2)); }
  std::uint32_t U32() { return static_cast<std::uint32_t>(Fixed(4)); }
  std::uint64_t U64() { return Fixed(8); }
  std::uint64_t Fixed(int bytes);
  std::uint64_t Uleb();
  std::int64_t Sleb();
  // A text ended by a zero byte.
  std::string CString();

 private:
  void Fill();

  const File& file_;
  std::uint64_t at_;
  std::uint64_t end_;
  bool ok_ = true;
  // The buffer holds the file's bytes from bufferAt_ on.
  static constexpr std::size_t kBuffer = 4096;
  char buffer_[kBuffer];
  std::uint64_t bufferAt_ = 0;
  std::size_t buffered_ = 0;
};

// Reads the zero-ended text at `offset` of a string section; empty when it is outside.
std::string StringAt(const File& file, const Section& strings, std::uint64_t offset);

}  // namespace kestrane::errors::elf
