// The composition root: the one place that binds the program's slots whose production
// implementation lies outside the module that declares them, in a higher layer or beside it.
// Read it top to bottom to see how the program is put together; every other slot keeps the
// implementation beside its declaration as its default.
#pragma once

#include <string_view>

namespace kestrane::main {

// The agent tree, as the program's directory (its working directory) sees it: the program runs
// from <agent root>/kestrane.
inline constexpr std::string_view kAgentRoot = "../";

// Binds every such slot for a run over the agent tree at `agentRoot`. Called once, by the
// program entry, before anything else runs.
void BindProductionSlots(std::string_view agentRoot);

}  // namespace kestrane::main
