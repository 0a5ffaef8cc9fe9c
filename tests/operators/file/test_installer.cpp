// A stand-in installer for the Execute tests. The first argument picks what it does:
//
//   exit CODE                       exits with CODE
//   sleep SECONDS                   sleeps (with SIGTERM ignored when SECONDS is negative)
//   spew BYTES CODE                 writes BYTES to each of standard output and error, ending each
//                                   with an "END" line, then exits with CODE
//   record FILE ARGS...             writes its arguments, working directory and the variable
//                                   KESTRANE_TEST_VAR into FILE, one per line as lengths and bytes
//   answer STATUS BODY CODE [FILE]  reads one "/install" request (recorded into FILE), answers
//                                   with STATUS and BODY, then exits with CODE
//   answer-stay STATUS BODY         reads one request, answers with STATUS and BODY, then sleeps
//   answer-first STATUS BODY FILE   answers at once, then records whether a request arrives
//   answer-unread STATUS BODY       answers at once and exits 0 without reading a request
//   raw TEXT                        reads one request, writes TEXT as the answer and exits 0
//   endless TEXT                    reads one request, writes TEXT and then "x" without end
//   silent                          reads one request and never answers
//   close-stdin                     closes its standard input and sleeps
//   fork-hold PIDFILE               leaves a grandchild holding the output pipes, exits 0
//   write-after-input FILE          waits for the end of its standard input, then writes 4 MiB to
//                                   each of standard output and error and "alive" into FILE
//   fork-write-after-input FILE     leaves a grandchild that does write-after-input, exits 0
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "common/plugin/protocol.h"
#include "common/plugin/stream.h"

namespace {

using namespace kestrane;

void Record(std::ofstream& out, const std::string& text) { out << text.size() << ":" << text << "\n"; }

// Waits until this program's input ends, which is when the action that started it has ended,
// then writes more than any pipe holds and proves it is still alive.
int WriteAfterInput(const char* file) {
  char buffer[4096];
  while (::read(STDIN_FILENO, buffer, sizeof buffer) > 0) {
  }
  const std::string chunk(64 * 1024, 'x');
  for (int i = 0; i < 64; ++i) {
    if (::write(STDOUT_FILENO, chunk.data(), chunk.size()) < 0 || ::write(STDERR_FILENO, chunk.data(), chunk.size()) < 0)
      return 92;
  }
  std::ofstream(file) << "alive";
  return 0;
}

int Answer(int status, const std::string& body, int code, const char* file) {
  plugin::FdStream in(STDIN_FILENO, false);
  plugin::BufferedReader reader(in);
  plugin::Request request;
  Result<std::string> method = plugin::ReadRequest(reader, request);
  if (!method.ok()) return 90;
  if (file != nullptr) {
    std::ofstream out(file, std::ios::binary);
    Record(out, *method);
    Record(out, request.Path);
    for (const auto& [name, values] : request.Headers) Record(out, name + ": " + values.front());
    Record(out, request.Body);
  }
  plugin::Response response;
  response.Status = status;
  response.Body = body;
  plugin::FdStream out(STDOUT_FILENO, false);
  if (plugin::WriteResponse(out, response)) return 91;
  return code;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string verb = argc > 1 ? argv[1] : "";
  const auto arg = [&](int i) { return std::string(i < argc ? argv[i] : ""); };
  if (verb == "exit") return std::atoi(argv[2]);
  if (verb == "sleep") {
    const int seconds = std::atoi(argv[2]);
    if (seconds < 0) ::signal(SIGTERM, SIG_IGN);
    ::sleep(static_cast<unsigned>(std::abs(seconds)));
    return 0;
  }
  if (verb == "spew") {
    const std::string chunk(64 * 1024, 'x');
    for (long left = std::atol(argv[2]); left > 0; left -= static_cast<long>(chunk.size())) {
      (void)!::write(STDOUT_FILENO, chunk.data(), chunk.size());
      (void)!::write(STDERR_FILENO, chunk.data(), chunk.size());
    }
    (void)!::write(STDOUT_FILENO, "OUT END\n", 8);
    (void)!::write(STDERR_FILENO, "ERR END\n", 8);
    return std::atoi(argv[3]);
  }
  if (verb == "record") {
    std::ofstream out(argv[2], std::ios::binary);
    for (int i = 0; i < argc; ++i) {
      if (i != 1 && i != 2) Record(out, argv[i]);
    }
    Record(out, std::filesystem::current_path().string());
    const char* variable = std::getenv("KESTRANE_TEST_VAR");
    Record(out, variable != nullptr ? variable : "<unset>");
    return 0;
  }
  if (verb == "answer") return Answer(std::atoi(argv[2]), arg(3), std::atoi(argv[4]), argc > 5 ? argv[5] : nullptr);
  if (verb == "answer-stay") {
    if (const int failed = Answer(std::atoi(argv[2]), arg(3), 0, nullptr)) return failed;
    ::sleep(30);
    return 0;
  }
  if (verb == "answer-first" || verb == "answer-unread") {
    plugin::Response response;
    response.Status = std::atoi(argv[2]);
    response.Body = arg(3);
    plugin::FdStream out(STDOUT_FILENO, false);
    if (plugin::WriteResponse(out, response)) return 91;
    if (verb == "answer-unread") return 0;
    // A request is bytes; the end of the input (closed after the exchange) is not one.
    pollfd in{STDIN_FILENO, POLLIN, 0};
    char byte;
    std::ofstream(argv[4]) << (::poll(&in, 1, 500) > 0 && ::read(STDIN_FILENO, &byte, 1) > 0 ? "request" : "nothing");
    return 0;
  }
  if (verb == "raw" || verb == "endless") {
    plugin::FdStream in(STDIN_FILENO, false);
    plugin::BufferedReader reader(in);
    plugin::Request request;
    if (!plugin::ReadRequest(reader, request).ok()) return 90;
    const std::string text = arg(2);
    (void)!::write(STDOUT_FILENO, text.data(), text.size());
    const std::string more(64 * 1024, 'x');
    while (verb == "endless" && ::write(STDOUT_FILENO, more.data(), more.size()) > 0) {
    }
    return 0;
  }
  if (verb == "silent") {
    char buffer[4096];
    (void)!::read(STDIN_FILENO, buffer, sizeof buffer);
    ::sleep(30);
    return 0;
  }
  if (verb == "close-stdin") {
    ::close(STDIN_FILENO);
    ::sleep(30);
    return 0;
  }
  if (verb == "fork-hold") {
    const pid_t grandchild = ::fork();
    if (grandchild == 0) {
      ::sleep(30);
      _exit(0);
    }
    std::ofstream(argv[2]) << grandchild;
    (void)!::write(STDOUT_FILENO, "parent done\n", 12);
    return 0;
  }
  if (verb == "write-after-input") return WriteAfterInput(argv[2]);
  if (verb == "fork-write-after-input") {
    if (::fork() == 0) _exit(WriteAfterInput(argv[2]));
    return 0;
  }
  return 99;
}
