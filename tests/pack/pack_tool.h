// Running the built kestrane-pack in a test, and laying out package folders for it.
#pragma once

#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace kestrane::testing {

struct ToolRun {
  int status = -1;  // exit status; 128 + the signal when a signal ended it
  std::string out, err;
};

// Runs kestrane-pack with `args` from the build tree and waits for its end (at most five minutes);
// `env` adds to this process's environment (TMPDIR, to see what the tool leaves there).
ToolRun RunPack(const std::vector<std::string>& args, const std::map<std::string, std::string>& env = {});

// Writes a package folder at `dir`: "manifest.json" and the files (names ending ".sh" executable).
void WritePackage(const std::string& dir, const nlohmann::json& manifest,
                  const std::map<std::string, std::string>& files = {});

}  // namespace kestrane::testing
