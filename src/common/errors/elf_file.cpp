/*
 * Reads an ELF file on demand: the constructor checks the header and keeps only the section table
 * and its name table, and every other read goes through pread. Find and At turn names and indexes
 * into Sections, and FunctionAt scans symbol tables for the function covering an address. Cursor
 * reads one bounded range through a 4096-byte buffer; a failed or out-of-range read clears ok and
 * yields zeros, so parsers read on and check once.
 */
#include "common/errors/elf_file.h"

#include <elf.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace kestrane::errors::elf {

// Programs have a few dozen sections; more than this is a damaged header.
constexpr std::uint16_t kMaxSections = 1024;
// A section-name table larger than 64 KiB leaves the file not ok.
constexpr std::uint64_t kMaxSectionNames = 64 * 1024;

File::File(const std::string& path) {
  // Retries the open when a signal interrupts it.
  do {
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd_ < 0 && errno == EINTR);
  if (fd_ < 0) return;
  Elf64_Ehdr header;
  if (!ReadAt(0, &header, sizeof header)) return;
  // Any early return leaves ok_ false, so At and Find then return not-found Sections; e_shstrndx
  // must index an existing section.
  if (std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 || header.e_ident[EI_CLASS] != ELFCLASS64 ||
      header.e_ident[EI_DATA] != ELFDATA2LSB || header.e_shentsize != sizeof(Elf64_Shdr) ||
      header.e_shnum > kMaxSections || header.e_shstrndx >= header.e_shnum) {
    return;
  }
  // The section table and its names are small and asked for again and again: read them once.
  sections_.resize(header.e_shnum);
  if (!ReadAt(header.e_shoff, sections_.data(), sections_.size() * sizeof(Elf64_Shdr))) return;
  const Elf64_Shdr& names = sections_[header.e_shstrndx];
  // A NOBITS section has no bytes in the file, so its offset cannot be read.
  if (names.sh_type == SHT_NOBITS || names.sh_size > kMaxSectionNames) return;
  sectionNames_.resize(names.sh_size);
  if (!ReadAt(names.sh_offset, sectionNames_.data(), sectionNames_.size())) return;
  ok_ = true;
}

File::~File() {
  if (fd_ >= 0) ::close(fd_);
}

bool File::ReadAt(std::uint64_t offset, void* out, std::size_t size) const {
  auto* to = static_cast<char*>(out);
  while (size > 0) {
    const ssize_t n = ::pread(fd_, to, size, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    // Zero means the file ended before `size` bytes; a short read just continues from where it
    // stopped.
    if (n <= 0) return false;
    to += n;
    offset += static_cast<std::uint64_t>(n);
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

Section File::At(std::uint32_t index) const {
  // NOBITS sections such as .bss come back not found, since they occupy no bytes in the file.
  if (!ok_ || index >= sections_.size() || sections_[index].sh_type == SHT_NOBITS) return {};
  const Elf64_Shdr& header = sections_[index];
  return {header.sh_offset, header.sh_size, header.sh_link, true};
}

Section File::Find(std::string_view name) const {
  // Index 0 is the null section. c_str() guarantees a terminator at the table's end, so a name
  // without one stops there.
  for (std::uint32_t i = 1; ok_ && i < sections_.size(); ++i) {
    const std::size_t at = sections_[i].sh_name;
    if (at < sectionNames_.size() && std::string_view(sectionNames_.c_str() + at) == name) return At(i);
  }
  return {};
}

std::string File::FunctionAt(std::uint64_t address) const {
  std::string name = FunctionIn(Find(".symtab"), address);
  return name.empty() ? FunctionIn(Find(".dynsym"), address) : name;
}

std::string File::FunctionIn(const Section& symbols, std::uint64_t address) const {
  if (!symbols.found) return {};
  Cursor cursor(*this, symbols);
  while (!cursor.AtEnd() && cursor.ok()) {
    Elf64_Sym symbol;
    symbol.st_name = cursor.U32();
    symbol.st_info = cursor.U8();
    symbol.st_other = cursor.U8();
    symbol.st_shndx = cursor.U16();
    symbol.st_value = cursor.U64();
    symbol.st_size = cursor.U64();
    const int type = ELF64_ST_TYPE(symbol.st_info);
    // The subtraction keeps the range test from overflowing; for value 0x1000 and size 0x20,
    // 0x101f matches and 0x1020 does not, and a zero-size symbol never matches.
    if ((type == STT_FUNC || type == STT_GNU_IFUNC) && symbol.st_shndx != SHN_UNDEF &&
        address >= symbol.st_value && address - symbol.st_value < symbol.st_size) {
      // The names live in the string section that the symbol table's sh_link points to.
      return StringAt(*this, At(symbols.link), symbol.st_name);
    }
  }
  return {};
}

Cursor::Cursor(const File& file, std::uint64_t begin, std::uint64_t end) : file_(file), at_(begin), end_(end) {}

void Cursor::Seek(std::uint64_t offset) {
  // Only forward: a length that points backwards (or wraps around) is damage, and obeying it
  // could loop for ever.
  if (offset < at_ || offset > end_) {
    // A bad target moves to the range's end, so loops that test AtEnd stop.
    ok_ = false;
    offset = end_;
  }
  at_ = offset;
}

void Cursor::Fill() {
  bufferAt_ = at_;
  buffered_ = 0;
  const std::uint64_t want = std::min<std::uint64_t>(kBuffer, end_ - at_);
  // The range may end past the file's end in a damaged file: take what there is.
  for (std::size_t size = want; size > 0; size /= 2) {
    if (file_.ReadAt(at_, buffer_, size)) {
      buffered_ = size;
      return;
    }
  }
}

std::uint8_t Cursor::U8() {
  if (at_ >= end_) {
    ok_ = false;
    return 0;
  }
  // Refills only when the offset falls outside the bytes already buffered.
  if (at_ < bufferAt_ || at_ >= bufferAt_ + buffered_) Fill();
  if (buffered_ == 0) {
    ok_ = false;
    at_ = end_;
    return 0;
  }
  return static_cast<std::uint8_t>(buffer_[at_++ - bufferAt_]);
}

std::uint64_t Cursor::Fixed(int bytes) {
  std::uint64_t value = 0;
  // Little-endian: bytes 01 02 03 read with Fixed(3) give 0x030201.
  for (int i = 0; i < bytes; ++i) value |= std::uint64_t{U8()} << (8 * i);
  return value;
}

std::uint64_t Cursor::Uleb() {
  std::uint64_t value = 0;
  for (int shift = 0;; shift += 7) {
    const std::uint8_t byte = U8();
    // Bits beyond the 64th are dropped; bytes E5 8E 26 give 624485.
    if (shift < 64) value |= std::uint64_t{byte & 0x7fu} << shift;
    if ((byte & 0x80) == 0 || !ok_) return value;
  }
}

std::int64_t Cursor::Sleb() {
  std::uint64_t value = 0;
  int shift = 0;
  std::uint8_t byte;
  do {
    byte = U8();
    if (shift < 64) value |= std::uint64_t{byte & 0x7fu} << shift;
    shift += 7;
  } while ((byte & 0x80) != 0 && ok_);
  // Sign-extends from bit 6 of the last byte: the single byte 0x7f gives -1.
  if (shift < 64 && (byte & 0x40) != 0) value |= ~std::uint64_t{0} << shift;
  return static_cast<std::int64_t>(value);
}

std::string Cursor::CString() {
  std::string text;
  for (std::uint8_t c = U8(); c != 0 && ok_; c = U8()) text += static_cast<char>(c);
  return text;
}

std::string StringAt(const File& file, const Section& strings, std::uint64_t offset) {
  // Empty when the section is missing or the offset lies past its end.
  if (!strings.found || offset >= strings.size) return {};
  Cursor cursor(file, strings.offset + offset, strings.offset + strings.size);
  return cursor.CString();
}

}  // namespace kestrane::errors::elf
