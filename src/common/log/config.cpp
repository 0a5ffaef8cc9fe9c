/*
 * Resolves a logger's empty settings to defaults derived from the process name. The non-const
 * accessors write each default back into the record; the const ones compute the same value on
 * every call and change nothing.
 */
#include "common/log/config.h"

#include "common/path/path.h"
#include "common/log/process_info.h"

namespace kestrane::log {

using path::JoinPath;


// For process "agent", an empty name or "agent" gives "agent.log", and "db main" gives
// "agent-dbmain.log". Only blanks are dropped from the name.
std::string DefaultFileName(std::string_view name) {
  const std::string process = ProcessName();
  std::string file = process;
  if (!name.empty() && name != process) {
    file += '-';
    for (char c : name)
      if (c != ' ') file += c;
  }
  file += ".log";
  return JoinPath(InvocationPath(), file);
}

const std::string& Config::name() {
  if (Name.empty()) Name = ProcessName();
  return Name;
}

const std::string& Config::fileName() {
  // name() runs first, so this call also stores the default name.
  if (FileName.empty()) FileName = DefaultFileName(name());
  return FileName;
}

const std::string& Config::serviceName() {
  if (ServiceName.empty()) ServiceName = ProcessName();
  return ServiceName;
}

std::string Config::name() const { return Name.empty() ? ProcessName() : Name; }

std::string Config::fileName() const { return FileName.empty() ? DefaultFileName(name()) : FileName; }

std::string Config::serviceName() const { return ServiceName.empty() ? ProcessName() : ServiceName; }

}  // namespace kestrane::log
