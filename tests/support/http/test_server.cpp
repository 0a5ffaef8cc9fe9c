/*
 * Runs real loopback servers for the HTTP tests and builds their TLS material once per process
 * with the openssl command. TestServer hands every request of any supported method to Impl::Route,
 * which records it and dispatches by exact path to a handler registered with Handle. The handler's
 * Answer then becomes either a whole body or a streamed, possibly cut or slowed, body. RawServer
 * reads request heads on its own thread and answers with a fixed refusal, or holds connections
 * silently. Tinyproxy writes a config, starts the proxy in a child process and waits until its
 * port accepts.
 */
#define CPPHTTPLIB_OPENSSL_SUPPORT
#include "tests/support/http/test_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <stdexcept>

#include "tests/support/shell.h"

namespace kestrane::testing {
namespace {

// Silences the command's output and throws on a nonzero exit. A throw inside Trusted's static
// initializer leaves it uninitialized, so a later call tries again.
void MustShell(const std::string& command) {
  if (Shell("(" + command + ") >/dev/null 2>&1").status != 0) throw std::runtime_error("failed: " + command);
}

bool EqualFold(const std::string& a, const std::string& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // Casts to unsigned char because std::tolower on a negative char is undefined.
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// A loopback TCP listener on a free port.
int Listen(int& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The zeroed port asks the kernel for a free one, which getsockname then reads back into `port`.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 16) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
    throw std::runtime_error("cannot listen on loopback");
  port = ntohs(address.sin_port);
  return fd;
}

// Reports whether a loopback connection to `port` succeeds. Tinyproxy's constructor polls it to
// know when the proxy is up.
bool Accepts(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

const TlsMaterial& TlsMaterial::Trusted() {
  // The lambda runs once per process, and the language makes that first initialization safe even
  // when threads race to it.
  static const TlsMaterial material = [] {
    TlsMaterial m;
    char pattern[] = "/tmp/kestrane-tls-XXXXXX";
    m.dir = ::mkdtemp(pattern);
    const std::string cd = "cd " + m.dir + " && ";
    const std::string newKey = "openssl req -newkey rsa:2048 -nodes -sha256 ";
    MustShell(cd + "openssl req -x509 -newkey rsa:2048 -nodes -sha256 -days 3 -subj '/CN=Kestrane Test CA' "
                   "-keyout ca.key -out ca.pem");
    // Makes a new key and CSR for `subject`, writes a subjectAltName extension file, and has the
    // test CA sign the CSR. -CAcreateserial creates the CA's serial file on first use.
    const auto sign = [&](const std::string& name, const std::string& subject, const std::string& altNames) {
      MustShell(cd + newKey + "-subj '/CN=" + subject + "' -keyout " + name + ".key -out " + name + ".csr");
      MustShell(cd + "printf 'subjectAltName=" + altNames + "\\n' > " + name + ".ext && " +
                "openssl x509 -req -sha256 -days 3 -in " + name + ".csr -CA ca.pem -CAkey ca.key -CAcreateserial " +
                "-extfile " + name + ".ext -out " + name + ".pem");
    };
    sign("server", "localhost", "DNS:localhost,IP:127.0.0.1");
    sign("other", "other.example", "DNS:other.example");
    // A certificate whose validity ended long ago. `openssl x509` only counts days from now;
    // `openssl ca` takes both dates.
    MustShell(cd + newKey + "-subj '/CN=localhost' -keyout expired.key -out expired.csr");
    // `openssl ca` needs an index database, a serial file and a config whose policy asks only for
    // a commonName. The fixed start and end dates put the whole validity in the past.
    MustShell(cd + "mkdir -p issued && : > issued/index.txt && echo 01 > issued/serial && "
                   "printf '[ca]\\ndefault_ca = test\\n[test]\\ndatabase = issued/index.txt\\n"
                   "new_certs_dir = issued\\nserial = issued/serial\\ndefault_md = sha256\\npolicy = any\\n"
                   "[any]\\ncommonName = supplied\\n' > ca.cnf && "
                   "openssl ca -batch -config ca.cnf -cert ca.pem -keyfile ca.key -startdate 20200101000000Z "
                   "-enddate 20200102000000Z -extfile server.ext -in expired.csr -out expired.pem");
    // A separate self-issued certificate that no configured trust store contains.
    MustShell(cd + "openssl req -x509 -newkey rsa:2048 -nodes -sha256 -days 3 -subj '/CN=127.0.0.1' "
                   "-addext subjectAltName=IP:127.0.0.1 -keyout self.key -out self.pem");
    m.caFile = m.dir + "/ca.pem";
    m.serverCert = m.dir + "/server.pem";
    m.serverKey = m.dir + "/server.key";
    m.otherNameCert = m.dir + "/other.pem";
    m.selfSignedCert = m.dir + "/self.pem";
    m.expiredCert = m.dir + "/expired.pem";
    ::setenv("SSL_CERT_FILE", m.caFile.c_str(), 1);
    ::unsetenv("SSL_CERT_DIR");
    return m;
  }();
  return material;
}

std::string Received::Header(const std::string& name) const {
  // Returns the first matching header, or "" when none matches, so a missing header and an empty
  // one look the same.
  for (const auto& [key, value] : headers)
    if (EqualFold(key, name)) return value;
  return "";
}

struct TestServer::Impl {
  std::unique_ptr<httplib::Server> server;
  std::thread thread;
  mutable std::mutex mutex;
  std::map<std::string, Handler> handlers;
  std::vector<Received> requests;

  void Route(const httplib::Request& request, httplib::Response& response) {
    // The query is split off the raw target so that `path` matches handler keys exactly.
    Received received{request.method, request.path, "", {}, request.body};
    if (const std::size_t mark = request.target.find('?'); mark != std::string::npos)
      received.query = request.target.substr(mark + 1);
    for (const auto& [name, value] : request.headers) received.headers.emplace_back(name, value);
    Handler handler;
    {
      // The request is recorded before its handler runs, so Requests and Count see it even when
      // the handler answers slowly. The handler is copied out and called outside the lock, so it
      // can call Handle or Requests without deadlocking and never blocks other requests.
      std::lock_guard lock(mutex);
      requests.push_back(received);
      if (auto found = handlers.find(request.path); found != handlers.end()) handler = found->second;
    }
    Answer answer = handler ? handler(received) : Answer{404, "404 page not found\n"};
    response.status = answer.status;
    std::string contentType = "application/octet-stream";
    for (const auto& [name, value] : answer.headers) {
      // Content-Type is held back because set_content and the providers take the type as a
      // separate argument.
      if (EqualFold(name, "Content-Type")) contentType = value;
      else response.set_header(name.c_str(), value);
    }
    if (!answer.fill) {
      response.set_content(answer.body, contentType.c_str());
      return;
    }
    const std::uint64_t cut = answer.cut;
    const int delay = answer.delayMsPerChunk;
    auto fill = answer.fill;
    if (answer.chunked) {
      // Only the fixed-length path below applies `cut` and the delay. Example: for size 600 KiB
      // the chunks are 256, 256 and 88 KiB, and the next call at offset 600 KiB ends the stream.
      response.set_chunked_content_provider(
          contentType.c_str(), [fill, size = answer.size](std::size_t offset, httplib::DataSink& sink) {
            if (offset >= size) {
              sink.done();
              return true;
            }
            std::string chunk;
            fill(offset, std::min<std::size_t>(256 * 1024, static_cast<std::size_t>(size - offset)), chunk);
            return sink.write(chunk.data(), chunk.size());
          });
      return;
    }
    response.set_content_provider(
        static_cast<std::size_t>(answer.size), contentType.c_str(),
        [fill, cut, delay](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
          // Example: with size 1000 and cut 300, the first call writes min(length, 256 KiB, 300) =
          // 300 bytes. The next call, at offset 300, returns false, so the client gets 300 of the
          // 1000 declared bytes.
          if (offset >= cut) return false;  // drops the connection mid-body
          if (delay > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay));
          std::string chunk;
          fill(offset, std::min<std::size_t>({length, 256 * 1024, static_cast<std::size_t>(cut - offset)}), chunk);
          return sink.write(chunk.data(), chunk.size());
        });
  }
};

TestServer::TestServer(bool tls, Certificate certificate) : impl_(std::make_unique<Impl>()) {
  scheme_ = tls ? "https" : "http";
  if (tls) {
    const TlsMaterial& material = TlsMaterial::Trusted();
    const std::string cert = certificate == Certificate::kTrusted     ? material.serverCert
                             : certificate == Certificate::kOtherName ? material.otherNameCert
                             : certificate == Certificate::kExpired   ? material.expiredCert
                                                                      : material.selfSignedCert;
    // Swaps the trailing ".pem" for ".key". For example, ".../server.pem" becomes
    // ".../server.key", which matches how every certificate's key was named.
    const std::string key = cert.substr(0, cert.size() - 4) + ".key";
    impl_->server = std::make_unique<httplib::SSLServer>(cert.c_str(), key.c_str());
  } else {
    impl_->server = std::make_unique<httplib::Server>();
  }
  // Captures the raw Impl pointer. This is sound because the destructor stops and joins the server
  // thread before impl_ is destroyed.
  auto route = [impl = impl_.get()](const httplib::Request& request, httplib::Response& response) {
    impl->Route(request, response);
  };
  // The ".*" patterns route every path to Route, which chooses the handler by exact path.
  impl_->server->Get(".*", route);
  impl_->server->Post(".*", route);
  impl_->server->Put(".*", route);
  impl_->server->Delete(".*", route);
  port_ = impl_->server->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("cannot bind the test server");
  // Waiting for is_running makes URL usable as soon as the constructor returns.
  impl_->thread = std::thread([impl = impl_.get()] { impl->server->listen_after_bind(); });
  while (!impl_->server->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

TestServer::~TestServer() {
  // stop must come first, or join would wait forever on listen_after_bind.
  impl_->server->stop();
  impl_->thread.join();
}

void TestServer::Handle(const std::string& path, Handler handler) {
  std::lock_guard lock(impl_->mutex);
  // A second call for the same path replaces the earlier handler.
  impl_->handlers[path] = std::move(handler);
}

void TestServer::Serve(const std::string& path, std::string body) {
  Handle(path, [body = std::move(body)](const Received&) { return Answer{200, body}; });
}

std::string TestServer::URL(const std::string& path) const {
  return scheme_ + "://127.0.0.1:" + std::to_string(port_) + path;
}

std::string TestServer::LocalhostURL(const std::string& path) const {
  return scheme_ + "://localhost:" + std::to_string(port_) + path;
}

std::vector<Received> TestServer::Requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->requests;
}

int TestServer::Count(const std::string& path) const {
  std::lock_guard lock(impl_->mutex);
  // Compares the path only, so requests with different query strings count together.
  return static_cast<int>(std::count_if(impl_->requests.begin(), impl_->requests.end(),
                                        [&](const Received& r) { return r.path == path; }));
}

// Binds a free port and closes it at once. The number is free until something else takes it.
int ClosedPort() {
  int port = 0;
  ::close(Listen(port));
  return port;
}

RawServer::RawServer(Mode mode, int status) : mode_(mode), status_(status) {
  // The listener exists before the thread starts, so Port is valid as soon as the constructor
  // returns.
  listener_ = Listen(port_);
  thread_ = std::thread([this] { Serve(); });
}

RawServer::~RawServer() {
  // Serve checks stop_ at least every 20 ms, its poll timeout, so join returns soon. open_ is
  // touched only by the Serve thread until that join.
  stop_ = true;
  thread_.join();
  ::close(listener_);
  for (int fd : open_) ::close(fd);
}

std::vector<std::string> RawServer::Heads() const {
  std::lock_guard lock(mutex_);
  return heads_;
}

void RawServer::Serve() {
  while (!stop_) {
    pollfd ready{listener_, POLLIN, 0};
    if (::poll(&ready, 1, 20) <= 0) continue;
    const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    if (mode_ == Mode::kSilent) {
      open_.push_back(client);  // held open, never answered
      continue;
    }
    std::string head;
    char buffer[4096];
    // Reads until the blank line that ends the head, two seconds of silence, or end of stream. The
    // recorded head may also hold bytes past the blank line.
    while (head.find("\r\n\r\n") == std::string::npos) {
      pollfd in{client, POLLIN, 0};
      if (::poll(&in, 1, 2000) <= 0) break;
      const ssize_t got = ::read(client, buffer, sizeof buffer);
      if (got <= 0) break;
      head.append(buffer, static_cast<std::size_t>(got));
    }
    {
      std::lock_guard lock(mutex_);
      heads_.push_back(head);
    }
    // Every answer has the reason "Refused" and an empty body. A 407 also carries a Basic
    // challenge, so clients can attempt proxy authentication.
    const std::string answer = "HTTP/1.1 " + std::to_string(status_) + " Refused\r\n" +
                               (status_ == 407 ? "Proxy-Authenticate: Basic realm=\"test\"\r\n" : "") +
                               "Content-Length: 0\r\nConnection: close\r\n\r\n";
    if (::write(client, answer.data(), answer.size()) < 0) {
      // The client went away; nothing to tell.
    }
    ::close(client);
  }
}

Tinyproxy::Tinyproxy(const std::string& user, const std::string& password) {
  char pattern[] = "/tmp/kestrane-tinyproxy-XXXXXX";
  dir_ = ::mkdtemp(pattern);
  // Takes a free port for tinyproxy to listen on, since tinyproxy reads its port from the config.
  port_ = ClosedPort();
  const std::string config = dir_ + "/tinyproxy.conf";
  std::ofstream out(config);
  out << "Port " << port_ << "\nListen 127.0.0.1\nTimeout 30\nMaxClients 20\nLogLevel Critical\n"
      << "Allow 127.0.0.1\n";
  if (!user.empty()) out << "BasicAuth " << user << " " << password << "\n";
  out.close();
  pid_ = ::fork();
  // In the child, stdio goes to /dev/null and -d keeps tinyproxy in the foreground, so pid_ is the
  // proxy itself. The child exits with 127 if exec fails.
  if (pid_ == 0) {
    const int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 0);
    ::dup2(null, 1);
    ::dup2(null, 2);
    ::execlp("tinyproxy", "tinyproxy", "-d", "-c", config.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  // Waits up to 500 × 10 ms = 5 s for the proxy to accept, then returns either way.
  for (int i = 0; i < 500 && !Accepts(port_); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

Tinyproxy::~Tinyproxy() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  // Runs after the proxy is reaped, so its folder is no longer in use when it is removed.
  Shell("rm -rf '" + dir_ + "'");
}

}  // namespace kestrane::testing
