// Real servers on loopback for the HTTP tests: an HTTP(S) server whose certificate a test CA
// signs (made with the openssl command once per process), tinyproxy, a proxy that answers 407
// to everything, a listener that accepts and never answers, and a closed port.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace kestrane::testing {

// The test certificate authority and the server certificates it signed, in one folder kept
// for the life of the process. Trusted() sets SSL_CERT_FILE to the CA, as a trust store that
// the clients read, and returns the material.
struct TlsMaterial {
  std::string dir;
  std::string caFile;          // the CA certificate
  std::string serverCert;      // for localhost and 127.0.0.1
  std::string serverKey;
  std::string otherNameCert;   // signed by the CA for other.example only
  std::string selfSignedCert;  // for 127.0.0.1, signed by nobody the clients trust
  std::string expiredCert;     // signed by the CA for localhost and 127.0.0.1, expired in 2020
  static const TlsMaterial& Trusted();
};

// What a handler sees of a request.
struct Received {
  std::string method;
  std::string path;
  std::string query;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string Header(const std::string& name) const;  // first value, letter case ignored
};

// What a handler answers.
struct Answer {
  using Fill = std::function<void(std::uint64_t offset, std::size_t length, std::string& out)>;
  Answer(int status = 200, std::string body = "", std::vector<std::pair<std::string, std::string>> headers = {})
      : status(status), body(std::move(body)), headers(std::move(headers)) {}
  // A streamed body of `size` bytes that `fill` makes; see below.
  static Answer Stream(std::uint64_t size, Fill fill, std::uint64_t cut = UINT64_MAX, int delayMsPerChunk = 0) {
    Answer answer;
    answer.size = size;
    answer.fill = std::move(fill);
    answer.cut = cut;
    answer.delayMsPerChunk = delayMsPerChunk;
    return answer;
  }

  int status = 200;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  // When set, the body is `size` bytes made by `fill(offset, length, out)` and streamed; `cut`
  // ends the connection after that many bytes (a body that ends early).
  std::uint64_t size = 0;
  Fill fill;
  std::uint64_t cut = UINT64_MAX;
  int delayMsPerChunk = 0;  // a slow body
  bool chunked = false;     // sent in chunks, its length not declared
};

using Handler = std::function<Answer(const Received&)>;

enum class Certificate { kTrusted, kOtherName, kSelfSigned, kExpired };

class TestServer {
 public:
  // An HTTPS server with the given certificate, or a plain HTTP server when `tls` is false.
  explicit TestServer(bool tls = true, Certificate certificate = Certificate::kTrusted);
  ~TestServer();
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  // Answers GET (and every other method) for exactly `path`.
  void Handle(const std::string& path, Handler handler);
  // Serves `body` with status 200 at `path`.
  void Serve(const std::string& path, std::string body);

  int Port() const { return port_; }
  // "https://127.0.0.1:<port><path>" (http for a plain server).
  std::string URL(const std::string& path) const;
  // "https://localhost:<port><path>".
  std::string LocalhostURL(const std::string& path) const;
  // The requests received so far.
  std::vector<Received> Requests() const;
  int Count(const std::string& path) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::string scheme_;
  int port_ = 0;
};

// A port on loopback where nothing listens.
int ClosedPort();

// Accepts connections on loopback and never answers; or, as a proxy, refuses every request
// (a tunnel's included) with `status` and records the heads it read.
class RawServer {
 public:
  enum class Mode { kSilent, kRefusingProxy };
  explicit RawServer(Mode mode, int status = 407);
  ~RawServer();
  int Port() const { return port_; }
  std::vector<std::string> Heads() const;

 private:
  void Serve();
  Mode mode_;
  int status_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;
  std::vector<std::string> heads_;
  std::vector<int> open_;
  std::thread thread_;
};

// tinyproxy on loopback, open or with basic authentication (tinyproxy takes no ":" in a
// password).
class Tinyproxy {
 public:
  Tinyproxy(const std::string& user = "", const std::string& password = "");
  ~Tinyproxy();
  int Port() const { return port_; }
  bool Running() const { return pid_ > 0; }

 private:
  std::string dir_;
  pid_t pid_ = -1;
  int port_ = 0;
};

}  // namespace kestrane::testing
