// What a run leaves behind, in a form two sandboxes can be compared in: every file below the
// agent root with its bytes, the status rows, the run flag and whether each service runs.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "tests/support/sandbox/sandbox.h"

namespace kestrane::crash {

// Items by name: "file monitor/monitor.conf", "dir downloads", "row monitor", "run flag",
// "service Ovandrelith"; values are the bytes or the state. The sandbox's own folder is
// written as "<root>" in every value, so that two sandboxes compare equal.
using EndState = std::map<std::string, std::string>;

EndState ReadEndState(testing::Sandbox& box, const std::vector<std::string>& services);

// One line per item that differs: "file x: <expected> -> <found>", "missing", "left over".
std::vector<std::string> Differences(const EndState& expected, const EndState& found);

// What a leftover is: a journal, a backup copy, a temporary file, an extracted package folder, or
// none.
std::string KindOf(const std::string& item);

}  // namespace kestrane::crash
