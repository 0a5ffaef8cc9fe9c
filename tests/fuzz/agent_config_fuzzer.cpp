// The agent core's configuration files that the safeguard reads: the core's and the plugin's.
#include "startup/safeguard/agent_config.h"
#include "startup/safeguard/safeguard.h"
#include "tests/fuzz/fuzz_input.h"
#include "tests/fuzz/read_record.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kestrane::startup::safeguard;
  const std::string_view text = kestrane::fuzz::Text(data, size);
  CoreConfig core;
  (void)kestrane::fuzz::ReadRecord(text, core);
  AgentPluginConfig plugin;
  if (!kestrane::fuzz::ReadRecord(text, plugin)) (void)IsPluginConfigHealthy(plugin);
  return 0;
}
