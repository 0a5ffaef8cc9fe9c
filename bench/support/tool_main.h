// The main of a bench tool that hyperfine runs beside its peer: the program's log goes nowhere,
// and with KESTRANE_BENCH_RSS set the tool's peak resident size (KiB) is written to standard
// error once `run` has finished, as "peak-rss-kib N".
#pragma once

#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>

#include "common/log/log.h"

namespace kestrane::bench {

inline int ToolMain(int argc, char** argv, int (*run)(int, char**)) {
  log::Config quiet;
  quiet.Destination = log::kDiscard;
  log::Update(quiet).second.Ignore();
  const int code = run(argc, argv);
  if (std::getenv("KESTRANE_BENCH_RSS") != nullptr) {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    std::fprintf(stderr, "peak-rss-kib %ld\n", usage.ru_maxrss);
  }
  return code;
}

}  // namespace kestrane::bench
