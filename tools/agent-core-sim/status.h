// The status rows of the four tables as readable text tables.
#pragma once

#include <string>

#include "common/errors/error.h"
#include "tools/agent-core-sim/tree.h"

namespace kestrane::sim {

// One table per status table, rows in insertion order. By default the columns that tell a run's
// outcome, cells cut at 60 characters; `allColumns` shows every column whole. Control characters
// in cells print as blanks so that a row stays on one line.
Result<std::string> StatusTables(const AgentTree& tree, bool allColumns);

}  // namespace kestrane::sim
