// The fixed header of a log line, built by hand: it is the hot path of every written line.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/clock/clock.h"
#include "common/log/levels.h"
#include "common/log/source_location.h"

namespace kestrane::log {

// Appends the UTC time as "2026/12/14 04:25:34.123456". The text up to the seconds is cached
// per thread, so consecutive lines within one second only redo the microseconds.
void AppendTime(std::string& out, clock::Time time);

// The part of a source path printed in lines: from the character after its second-to-last "/"
// ("c/d.cpp" for "a/b/c/d.cpp"). A "/" in the first position does not count; a path without
// such a "/" is returned whole; an empty path reads "????".
std::string_view ShortFileName(std::string_view path);

// Appends everything in front of the message: time, host, service, context, "file:line:" and
// the level label, each followed by one blank.
void AppendLineHeader(std::string& out, clock::Time time, std::string_view host,
                      std::string_view service, std::string_view context,
                      const SourceLocation& caller, const LogLevel& level);

}  // namespace kestrane::log
