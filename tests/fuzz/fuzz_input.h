// What the fuzz targets share: one fuzzer input cut into the several texts a parser takes, a
// scratch folder for the targets that work on files, and the reading of a JSON record.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kestrane::fuzz {

// Separates the texts of one input: a line that neither JSON, templates nor PEM texts hold,
// and that seeds and dictionaries can spell.
inline constexpr std::string_view kSeparator = "\n@@@@\n";

// `count` texts cut from the input at kSeparator: parts that are missing are empty, and the
// last part keeps everything after the last cut, separators included.
std::vector<std::string_view> Split(const std::uint8_t* data, std::size_t size, std::size_t count);

// The input as a text.
inline std::string_view Text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// A folder of this process that holds nothing else, made on first use (on a memory file
// system when there is one, so that the targets' synced writes cost little) and removed at
// exit.
const std::string& ScratchFolder();

// Replaces the file at `path` with `bytes`; aborts when that fails, which is the machine's
// fault, not the input's.
void WriteScratchFile(const std::string& path, std::string_view bytes);

}  // namespace kestrane::fuzz
