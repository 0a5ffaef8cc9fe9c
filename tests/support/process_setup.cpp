// Compiled into every test program: the process-wide settings that the program's own main
// makes before anything else runs.
#include <csignal>

namespace {

// Writes to a child or a socket whose reader has gone fail with EPIPE instead of ending the
// test program, as they do in the installer.
const bool kSigpipeIgnored = [] { return std::signal(SIGPIPE, SIG_IGN) != SIG_ERR; }();

}  // namespace
