// Facts about the running process that the logger and other modules print or build paths from.
// Each is computed once and cached.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace kestrane::log {

// Records the program's argument zero. Start-up calls it first thing; until then argument zero is
// read from /proc/self/cmdline. Replaces the cached process name and invocation path.
void SetProgramPath(std::string argv0);

// The last path element of argument zero ("agent" for "/opt/bin/agent").
std::string ProcessName();

// The directory part of argument zero ("/opt/bin" for "/opt/bin/agent", "." for "agent").
std::string InvocationPath();

// The operating system's host name, cached after the first successful lookup; `fallback` when
// the lookup fails (then nothing is cached). Thread-safe.
std::string HostName(std::string_view fallback);

// Asks the operating system for the host name; nothing when it cannot be read.
std::optional<std::string> lookUpHostNameImpl();
inline std::function<decltype(lookUpHostNameImpl)> LookUpHostName = lookUpHostNameImpl;

}  // namespace kestrane::log
