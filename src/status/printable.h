// Texts from the status database as a terminal may show them: whatever a package, an installer
// or the agent core left in a row (line breaks, escape sequences, bytes that are no UTF-8)
// prints readably and cannot move the cursor, recolour the screen or reorder the text.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kestrane::status {

// `text` on one line: line breaks and tabs as \n, \r and \t, other control characters as
// \xNN (C1 controls and the Unicode direction overrides as \uNNNN), bytes that are no UTF-8
// as \xNN. Everything else, other languages' letters included, stays as it is.
std::string OneLine(std::string_view text);

// The same, keeping line feeds and tabs: for a whole error text or an installer log.
std::string Block(std::string_view text);

// The columns `text` takes on a terminal: one per character (escaped texts are UTF-8).
std::size_t Width(std::string_view text);

// `text` cut to at most `width` columns, ending in "..." when cut. REQUIRES: width > 3.
std::string Cut(std::string_view text, std::size_t width);

}  // namespace kestrane::status
