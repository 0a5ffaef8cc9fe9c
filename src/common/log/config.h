// The settings of one logger.
#pragma once

#include <string>

#include "common/log/levels.h"
#include "common/fields/fields.h"

namespace kestrane::log {

// Settings of one logger. Zero values mean "use the default"; the accessors below store the
// defaults into the record itself, so a record read back after use shows the values in force.
struct Config {
  std::string Name;         // registry key; empty: the process name
  std::string FileName;     // log file path; empty: DefaultFileName(Name)
  int MaxSize = 0;          // megabytes before rotation; below 1: 20
  int MaxAge = 0;           // days a rotated file is kept; below 1: 30
  int MaxBackups = 0;       // rotated files kept; below 1: 5
  std::string ServiceName;  // printed in every line; empty: the process name
  std::string Filler;       // printed instead of an unreadable host name; empty: "-"
  log::LogLevel LogLevel;   // threshold; unset: INFO
  log::Destination Destination;  // where lines go; an order outside 1..4: FILE
  // Stack depth of the reported caller; below 1: 4. Kept so that stored configurations keep
  // their shape: the caller is taken from the call site (SourceLocation), and a routine
  // that logs on behalf of its own caller passes that caller's location to a WithLevel call.
  int CallDepth = 0;

  // The registry key, stored into `Name` when it was empty.
  const std::string& name();
  // The log file path, stored into `FileName` when it was empty.
  const std::string& fileName();
  // The service name, stored into `ServiceName` when it was empty.
  const std::string& serviceName();

  // The same values for a record that cannot be changed.
  std::string name() const;
  std::string fileName() const;
  std::string serviceName() const;
};

constexpr auto FieldTable(const Config*) {
  using records::Field;
  return records::Table("Config", Field{"Name", "name", &Config::Name},
                        Field{"FileName", "filename", &Config::FileName},
                        Field{"MaxSize", "maxsize", &Config::MaxSize},
                        Field{"MaxAge", "maxage", &Config::MaxAge},
                        Field{"MaxBackups", "maxbackups", &Config::MaxBackups},
                        Field{"ServiceName", "servicename", &Config::ServiceName},
                        Field{"Filler", "filler", &Config::Filler},
                        Field{"LogLevel", "logLevel", &Config::LogLevel},
                        Field{"Destination", "destination", &Config::Destination},
                        Field{"CallDepth", "CallDepth", &Config::CallDepth});
}

// The default log file of a logger named `name`: beside the program, named after the process,
// "<dir>/<process>.log" when `name` is empty or the process name, else
// "<dir>/<process>-<name without blanks>.log".
std::string DefaultFileName(std::string_view name);

}  // namespace kestrane::log
