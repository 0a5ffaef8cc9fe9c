// The agent core's own work on the shared status database while the program runs: a row of its
// own every 10 ms, from start to Stop, and once asked (a file appears), an exclusive lock held
// for a while, its rows going on inside the locked transaction.
//
//   CoreLoad load(dbPath, signals, std::chrono::seconds(20));
//   ... the program runs; an installer creates signals/lock-wanted and waits for lock-held ...
//   CoreLoad::Figures figures = load.Stop();
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace kestrane::testing {

class CoreLoad {
 public:
  // The manifest version under which the agent core's rows go into the package table.
  static constexpr const char* kRowVersion = "core-load";
  static constexpr std::chrono::milliseconds kCadence{10};

  // Starts writing to the database at `dbPath`. When `signals`/lock-wanted appears, takes an
  // exclusive lock, creates `signals`/lock-held and keeps the lock for `hold`.
  CoreLoad(std::string dbPath, std::filesystem::path signals, std::chrono::milliseconds hold);
  ~CoreLoad();
  CoreLoad(const CoreLoad&) = delete;
  CoreLoad& operator=(const CoreLoad&) = delete;

  struct Figures {
    int written = 0;                  // rows committed
    std::vector<std::string> errors;  // every write, lock or commit that failed
    std::chrono::milliseconds held{0};
    std::chrono::milliseconds slowestWrite{0};  // outside the lock: how long the program kept us waiting
  };
  // Ends the writing (committing a lock still held) and tells what was done.
  Figures Stop();

 private:
  void Work();

  const std::string dbPath_;
  const std::filesystem::path signals_;
  const std::chrono::milliseconds hold_;
  std::atomic<bool> stop_{false};
  Figures figures_;
  std::thread worker_;
};

}  // namespace kestrane::testing
