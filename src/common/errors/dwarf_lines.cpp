#include "common/errors/dwarf_lines.h"

#include <algorithm>
#include <climits>
#include <optional>
#include <vector>

namespace kestrane::errors::dwarf {
namespace {

using elf::Cursor;
using elf::File;
using elf::Section;

// The DWARF constants this reader needs.
constexpr std::uint64_t kAtStmtList = 0x10;
constexpr std::uint64_t kAtCompDir = 0x1b;
constexpr std::uint64_t kLnctPath = 1;
constexpr std::uint64_t kLnctDirectoryIndex = 2;
constexpr std::uint8_t kUnitSkeleton = 0x04;
constexpr std::uint8_t kUnitSplitCompile = 0x05;

enum Form : std::uint64_t {
  kAddr = 0x01, kBlock2 = 0x03, kBlock4 = 0x04, kData2 = 0x05, kData4 = 0x06, kData8 = 0x07,
  kString = 0x08, kBlock = 0x09, kBlock1 = 0x0a, kData1 = 0x0b, kFlag = 0x0c, kSdata = 0x0d,
  kStrp = 0x0e, kUdata = 0x0f, kRefAddr = 0x10, kRef1 = 0x11, kRef2 = 0x12, kRef4 = 0x13,
  kRef8 = 0x14, kRefUdata = 0x15, kIndirect = 0x16, kSecOffset = 0x17, kExprloc = 0x18,
  kFlagPresent = 0x19, kStrx = 0x1a, kAddrx = 0x1b, kRefSup4 = 0x1c, kStrpSup = 0x1d,
  kData16 = 0x1e, kLineStrp = 0x1f, kRefSig8 = 0x20, kImplicitConst = 0x21, kLoclistx = 0x22,
  kRnglistx = 0x23, kRefSup8 = 0x24, kStrx1 = 0x25, kStrx2 = 0x26, kStrx3 = 0x27, kStrx4 = 0x28,
  kAddrx1 = 0x29, kAddrx2 = 0x2a, kAddrx3 = 0x2b, kAddrx4 = 0x2c,
  kGnuAddrIndex = 0x1f01, kGnuStrIndex = 0x1f02, kGnuRefAlt = 0x1f20, kGnuStrpAlt = 0x1f21,
};

// What the sizes of some forms depend on.
struct UnitShape {
  int version = 0;
  int offsetSize = 4;  // 4 in 32-bit DWARF, 8 in 64-bit DWARF
  int addressSize = 8;
};

// A text attribute, kept as where it lies until it is needed.
struct Text {
  std::string inlineText;
  std::uint64_t offset = 0;
  std::uint64_t form = kString;

  std::string Resolve(const File& file) const {
    if (form == kStrp) return elf::StringAt(file, file.Find(".debug_str"), offset);
    if (form == kLineStrp) return elf::StringAt(file, file.Find(".debug_line_str"), offset);
    return inlineText;
  }
};

struct Value {
  std::uint64_t number = 0;
  Text text;
};

// Reads one attribute value of `form`; nullopt for a form this reader does not know, after which
// the cursor's place is undefined.
std::optional<Value> ReadForm(Cursor& c, std::uint64_t form, const UnitShape& shape, std::int64_t implicit = 0) {
  Value v;
  switch (form) {
    case kAddr: v.number = c.Fixed(shape.addressSize); break;
    case kData1: case kRef1: case kFlag: case kStrx1: case kAddrx1: v.number = c.U8(); break;
    case kData2: case kRef2: case kStrx2: case kAddrx2: v.number = c.U16(); break;
    case kStrx3: case kAddrx3: v.number = c.Fixed(3); break;
    case kData4: case kRef4: case kRefSup4: case kStrx4: case kAddrx4: v.number = c.U32(); break;
    case kData8: case kRef8: case kRefSig8: case kRefSup8: v.number = c.U64(); break;
    case kData16: c.Skip(16); break;
    case kSdata: v.number = static_cast<std::uint64_t>(c.Sleb()); break;
    case kUdata: case kRefUdata: case kStrx: case kAddrx: case kLoclistx: case kRnglistx:
    case kGnuAddrIndex: case kGnuStrIndex: v.number = c.Uleb(); break;
    case kStrp: case kLineStrp:
      v.number = c.Fixed(shape.offsetSize);
      v.text.offset = v.number;
      v.text.form = form;
      break;
    case kSecOffset: case kStrpSup: case kGnuRefAlt: case kGnuStrpAlt: v.number = c.Fixed(shape.offsetSize); break;
    case kRefAddr: v.number = c.Fixed(shape.version <= 2 ? shape.addressSize : shape.offsetSize); break;
    case kString: v.text.inlineText = c.CString(); break;
    case kBlock1: c.Skip(c.U8()); break;
    case kBlock2: c.Skip(c.U16()); break;
    case kBlock4: c.Skip(c.U32()); break;
    case kBlock: case kExprloc: c.Skip(c.Uleb()); break;
    case kFlagPresent: v.number = 1; break;
    case kImplicitConst: v.number = static_cast<std::uint64_t>(implicit); break;
    case kIndirect: {
      const std::uint64_t actual = c.Uleb();
      if (actual == kIndirect) return std::nullopt;
      return ReadForm(c, actual, shape, implicit);
    }
    default: return std::nullopt;
  }
  return v;
}

// Reads a unit's length field; sets the offset size it implies.
std::uint64_t UnitLength(Cursor& c, UnitShape& shape) {
  std::uint64_t length = c.U32();
  shape.offsetSize = 4;
  if (length == 0xffffffffu) {
    length = c.U64();
    shape.offsetSize = 8;
  }
  return length;
}

// A cursor over the unit at `offset` of `section`, after its length field.
Cursor UnitCursor(const File& file, const Section& section, std::uint64_t offset, UnitShape& shape) {
  const std::uint64_t sectionEnd = section.offset + section.size;
  Cursor head(file, section.offset + offset, sectionEnd);
  const std::uint64_t length = UnitLength(head, shape);
  const std::uint64_t begin = head.Offset();
  return Cursor(file, begin, head.ok() && length <= sectionEnd - begin ? begin + length : begin);
}

// The offset in .debug_info of the compilation unit whose ranges hold `address`.
std::optional<std::uint64_t> UnitHolding(const File& file, std::uint64_t address) {
  const Section ranges = file.Find(".debug_aranges");
  if (!ranges.found) return std::nullopt;
  Cursor c(file, ranges);
  while (!c.AtEnd() && c.ok()) {
    const std::uint64_t setStart = c.Offset();
    UnitShape shape;
    const std::uint64_t length = UnitLength(c, shape);
    if (!c.ok() || length > c.End() - c.Offset()) break;
    const std::uint64_t setEnd = c.Offset() + length;
    c.U16();  // version
    const std::uint64_t unit = c.Fixed(shape.offsetSize);
    const int addressSize = c.U8();
    const int segmentSize = c.U8();
    if ((addressSize == 4 || addressSize == 8) && segmentSize == 0) {
      // The pairs start at a multiple of their own size from the set's start.
      const std::uint64_t pair = 2 * static_cast<std::uint64_t>(addressSize);
      c.Skip((pair - (c.Offset() - setStart) % pair) % pair);
      while (c.ok() && c.Offset() + pair <= setEnd) {
        const std::uint64_t start = c.Fixed(addressSize);
        const std::uint64_t size = c.Fixed(addressSize);
        if (start == 0 && size == 0) break;
        if (address >= start && address - start < size) return c.ok() ? std::optional(unit) : std::nullopt;
      }
    }
    c.Seek(setEnd);
  }
  return std::nullopt;
}

// Where a unit's line program starts, and the unit's compilation directory.
struct UnitLines {
  std::uint64_t program = 0;
  std::string compDir;
};

std::optional<UnitLines> LinesOfUnit(const File& file, std::uint64_t unit) {
  const Section info = file.Find(".debug_info");
  const Section abbrevs = file.Find(".debug_abbrev");
  if (!info.found || !abbrevs.found || unit >= info.size) return std::nullopt;
  UnitShape shape;
  Cursor c = UnitCursor(file, info, unit, shape);
  shape.version = c.U16();
  std::uint64_t abbrevOffset = 0;
  if (shape.version >= 5) {
    const std::uint8_t type = c.U8();
    shape.addressSize = c.U8();
    abbrevOffset = c.Fixed(shape.offsetSize);
    if (type == kUnitSkeleton || type == kUnitSplitCompile) c.Skip(8);
  } else if (shape.version >= 2) {
    abbrevOffset = c.Fixed(shape.offsetSize);
    shape.addressSize = c.U8();
  } else {
    return std::nullopt;
  }
  const std::uint64_t code = c.Uleb();
  if (!c.ok() || code == 0 || abbrevOffset >= abbrevs.size) return std::nullopt;

  // Find the abbreviation of the unit's first entry, then read that entry by it.
  Cursor a(file, abbrevs.offset + abbrevOffset, abbrevs.offset + abbrevs.size);
  for (;;) {
    const std::uint64_t entry = a.Uleb();
    if (entry == 0 || !a.ok()) return std::nullopt;
    a.Uleb();  // tag
    a.U8();    // has children
    if (entry == code) break;
    for (std::uint64_t name = a.Uleb(), form = a.Uleb(); (name != 0 || form != 0) && a.ok();
         name = a.Uleb(), form = a.Uleb()) {
      if (form == kImplicitConst) a.Sleb();
    }
  }
  std::optional<std::uint64_t> program;
  UnitLines lines;
  for (std::uint64_t name = a.Uleb(), form = a.Uleb(); (name != 0 || form != 0) && a.ok();
       name = a.Uleb(), form = a.Uleb()) {
    const std::int64_t implicit = form == kImplicitConst ? a.Sleb() : 0;
    std::optional<Value> value = ReadForm(c, form, shape, implicit);
    if (!value || !c.ok()) return std::nullopt;
    if (name == kAtStmtList) program = value->number;
    if (name == kAtCompDir) lines.compDir = value->text.Resolve(file);
  }
  if (!program) return std::nullopt;
  lines.program = *program;
  return lines;
}

// One file of a line program: its name and the index of its directory.
struct FileEntry {
  Text name;
  std::uint64_t directory = 0;
};

// Reads the directory or file table of a version 5 line program.
std::optional<std::vector<FileEntry>> EntryTable(Cursor& c, const UnitShape& shape) {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> formats(c.U8());
  for (auto& [content, form] : formats) {
    content = c.Uleb();
    form = c.Uleb();
  }
  const std::uint64_t count = c.Uleb();
  std::vector<FileEntry> entries;
  for (std::uint64_t i = 0; i < count && c.ok(); ++i) {
    // An entry takes at least a byte; one that takes none would repeat for ever.
    const std::uint64_t entryStart = c.Offset();
    FileEntry entry;
    for (const auto& [content, form] : formats) {
      std::optional<Value> value = ReadForm(c, form, shape);
      if (!value) return std::nullopt;
      if (content == kLnctPath) entry.name = value->text;
      if (content == kLnctDirectoryIndex) entry.directory = value->number;
    }
    if (c.Offset() == entryStart) return std::nullopt;
    entries.push_back(std::move(entry));
  }
  if (!c.ok()) return std::nullopt;
  return entries;
}

bool Absolute(const std::string& path) { return !path.empty() && path.front() == '/'; }

std::string Join(const std::string& directory, const std::string& name) {
  if (directory.empty() || Absolute(name)) return name;
  return directory.back() == '/' ? directory + name : directory + "/" + name;
}

// Runs the line program at `offset` of .debug_line to the row that covers `address`.
SourceLine RunProgram(const File& file, const UnitLines& unit, std::uint64_t address) {
  const Section section = file.Find(".debug_line");
  if (!section.found || unit.program >= section.size) return {};
  UnitShape shape;
  Cursor c = UnitCursor(file, section, unit.program, shape);
  const std::uint64_t end = c.End();
  shape.version = c.U16();
  if (shape.version < 2 || shape.version > 5) return {};
  if (shape.version >= 5) {
    shape.addressSize = c.U8();
    c.U8();  // segment selector size
  }
  const std::uint64_t headerLength = c.Fixed(shape.offsetSize);
  const std::uint64_t program = c.Offset() + headerLength;
  const std::uint64_t minInstruction = c.U8();
  if (shape.version >= 4) c.U8();  // operations per instruction: one on every target we run on
  c.U8();                          // default is_stmt
  const int lineBase = static_cast<std::int8_t>(c.U8());
  const int lineRange = c.U8();
  const int opcodeBase = c.U8();
  std::vector<std::uint8_t> operandCounts(opcodeBase > 0 ? opcodeBase : 1);
  for (int i = 1; i < opcodeBase; ++i) operandCounts[i] = c.U8();
  if (lineRange == 0 || !c.ok()) return {};

  std::vector<FileEntry> directories;
  std::vector<FileEntry> files;
  if (shape.version >= 5) {
    auto dirs = EntryTable(c, shape);
    auto names = dirs ? EntryTable(c, shape) : std::nullopt;
    if (!names) return {};
    directories = std::move(*dirs);
    files = std::move(*names);
  } else {
    // Directory 0 and file 0 are the unit's own; the tables start at 1.
    directories.push_back({Text{unit.compDir}, 0});
    for (std::string dir = c.CString(); !dir.empty() && c.ok(); dir = c.CString()) directories.push_back({Text{dir}, 0});
    files.push_back({});
    for (std::string name = c.CString(); !name.empty() && c.ok(); name = c.CString()) {
      const std::uint64_t directory = c.Uleb();
      c.Uleb();  // modification time
      c.Uleb();  // size
      files.push_back({Text{name}, directory});
    }
  }
  c.Seek(program);

  struct Row {
    std::uint64_t address = 0;
    std::uint64_t file = 1;
    std::uint64_t line = 1;  // unsigned: damaged tables may wrap it, which the end check catches
  };
  Row state;
  std::optional<Row> previous;  // the last row of the current sequence
  std::optional<Row> found;
  // A row ends the range that the previous row began.
  auto emit = [&](bool endSequence) {
    if (previous && previous->address <= address && state.address > address) found = previous;
    previous = endSequence ? std::nullopt : std::optional(state);
    if (endSequence) state = Row{};
  };
  while (!found && c.ok() && c.Offset() < end) {
    const int opcode = c.U8();
    if (opcode >= opcodeBase) {
      const int adjusted = opcode - opcodeBase;
      state.address += minInstruction * static_cast<std::uint64_t>(adjusted / lineRange);
      state.line += static_cast<std::uint64_t>(lineBase + adjusted % lineRange);
      emit(false);
      continue;
    }
    switch (opcode) {
      case 0: {  // extended
        const std::uint64_t size = c.Uleb();
        const std::uint64_t next = c.Offset() + size;
        const int sub = size > 0 ? c.U8() : 0;
        if (sub == 1) emit(true);
        if (sub == 2) state.address = c.Fixed(static_cast<int>(std::min<std::uint64_t>(size - 1, 8)));
        c.Seek(next);
        break;
      }
      case 1: emit(false); break;
      case 2: state.address += minInstruction * c.Uleb(); break;
      case 3: state.line += static_cast<std::uint64_t>(c.Sleb()); break;
      case 4: state.file = c.Uleb(); break;
      case 8: state.address += minInstruction * static_cast<std::uint64_t>((255 - opcodeBase) / lineRange); break;
      case 9: state.address += c.U16(); break;
      default:
        for (int i = 0; i < operandCounts[opcode]; ++i) c.Uleb();
    }
  }
  if (!found || found->line == 0 || found->line > INT_MAX || found->file >= files.size()) return {};

  const FileEntry& entry = files[found->file];
  std::string name = entry.name.Resolve(file);
  if (name.empty()) return {};
  if (!Absolute(name) && entry.directory < directories.size()) {
    std::string directory = directories[entry.directory].name.Resolve(file);
    // Before version 5 the directories are relative to the unit's; from 5 on, as they stand.
    if (shape.version < 5 && entry.directory > 0 && !Absolute(directory)) directory = Join(unit.compDir, directory);
    name = Join(directory, name);
  }
  return {std::move(name), static_cast<int>(found->line), true};
}

}  // namespace

SourceLine LineAt(const File& file, std::uint64_t address) {
  const std::optional<std::uint64_t> unit = UnitHolding(file, address);
  if (!unit) return {};
  const std::optional<UnitLines> lines = LinesOfUnit(file, *unit);
  if (!lines) return {};
  return RunProgram(file, *lines, address);
}

}  // namespace kestrane::errors::dwarf
