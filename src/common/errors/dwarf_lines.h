// The source file and line of a code address, from the DWARF line tables of an ELF file.
//
// The lookup reads only what one address needs, straight from the file: the address ranges
// (.debug_aranges) name the compilation unit, the unit's first entry names its line program,
// and that one program is run to the row that covers the address. Nothing stays in memory
// afterwards; a whole stack costs a few hundred kilobytes of reading and no lasting memory.
#pragma once

#include <cstdint>
#include <string>

#include "common/errors/elf_file.h"

namespace kestrane::errors::dwarf {

struct SourceLine {
  std::string file;  // as the line table names it, joined to its directory
  int line = 0;
  bool found = false;
};

// The line of the code at `address`, a link-time address of `file`. found is false when the
// file has no line tables or address ranges for it (a stripped library, a build without
// debugging information) or they cannot be read.
SourceLine LineAt(const elf::File& file, std::uint64_t address);

}  // namespace kestrane::errors::dwarf
