#include "common/download/download.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>

#include "common/download/naming.h"
#include "common/download/staged_file.h"
#include "common/http/service.h"
#include "common/http/url.h"
#include "common/os/error.h"
#include "common/os/space.h"
#include "common/os/tree.h"

namespace kestrane::download {
namespace {

constexpr int kRedirectLimit = 10;
const std::vector<int> kDefaultRetryable = {404, 429};

bool Accepted(int status) { return status == 200 || status == 201 || status == 204; }

// The body's length as the answer declares it; none when it does not.
std::optional<std::uint64_t> DeclaredLength(const http::Response& head) {
  const std::string text = http::HeaderValue(head.Header, "Content-Length");
  std::uint64_t length = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), length);
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return length;
}

log::Log& DiscardLogger() { return log::GetViaName(log::kDiscardLoggerName); }

// What one attempt produced: the response, the file it stored (not yet in place), and how it
// failed.
struct Attempt {
  Response response;
  std::optional<StagedFile> file;
  std::unique_ptr<checksum::Digest> digest;  // of the file's bytes, for a type that has one
  bool retryable = false;     // failed with a status of the retryable set
  bool networkLevel = false;  // failed before any answer of the server
  bool tooLarge = false;      // the body went beyond the request's size limit
};

Attempt Failure(Config& request, std::string_view code, Error err, bool networkLevel = false) {
  Attempt attempt;
  attempt.response.Error = std::move(err);
  attempt.response.ErrorCode = std::string(code);
  attempt.response.Destination = request.Destination();
  attempt.networkLevel = networkLevel;
  return attempt;
}

// Receives the body of an accepted answer into a staged file in the download folder, and into
// the digest of the request's checksum type on the way, so that validation needs no second
// pass over the file. The folder and the file name are worked out when the first byte (or the
// end of an empty body) arrives, from the final address and headers.
class BodySink {
 public:
  BodySink(Config& request, log::Log& logger) : request_(request), logger_(logger) {}

  Error Write(const http::Response& head, std::string_view chunk) {
    if (!Accepted(head.StatusCode)) return nullptr;  // an answer that is not stored
    if (!file_) {
      if (Error err = Open(head)) return err;
    }
    if (request_.maxSize > 0 && file_->size() + chunk.size() > request_.maxSize) {
      tooLarge_ = true;
      return Errorf("the body is larger than %d bytes", request_.maxSize);
    }
    if (file_->size() + chunk.size() > room_) {
      return Errorf("the body grew past the free space of %s: %d bytes were free and %d must stay free",
                    request_.DownloadLocation, free_, os::kSpaceReserve);
    }
    if (Error err = file_->Write(chunk)) {
      logger_.Trace(request_.TransactionID, "Failed to copy File : %s with Error %v", target_, err);
      return err;
    }
    return digest_ ? digest_->Update(chunk) : nullptr;
  }

  // The staged file once the whole answer is in; opens it for an empty body.
  Result<StagedFile> Finish(const http::Response& head) {
    if (!file_) {
      if (Error err = Open(head)) return err;
    }
    logger_.Trace(request_.TransactionID, "%d of bytes copied for File : %s", file_->size(), target_);
    return std::move(*file_);
  }

  bool tooLarge() const { return tooLarge_; }

  // The digest of the bytes written; none for a type that calculates nothing.
  std::unique_ptr<checksum::Digest> TakeDigest() { return std::move(digest_); }

 private:
  Error Open(const http::Response& head) {
    if (Error err = os::MakeDirectories(request_.DownloadLocation, 0777)) return err;
    if (request_.FileName.empty())
      request_.FileName = LocalFileName(head.URL, head.Header, request_.KeepOriginalName);
    logger_.Trace(request_.TransactionID, "Received Response with status %s for url : %s", head.Status, request_.URL);
    target_ = request_.DownloadLocation + "/" + request_.FileName;
    Result<StagedFile> file = StagedFile::Create(target_);
    if (!file.ok()) {
      logger_.Trace(request_.TransactionID, "Failed to create File : %s with Error : %v", target_, file.error());
      return file.error();
    }
    file_.emplace(std::move(file).value());
    // Hashed on the transfer's own thread: a hashing thread was no faster on two cores, where
    // the transfer and the hash compete anyway, and held up to a megabyte of blocks.
    if (const checksum::Service* service = checksum::GetService(request_.CheckSumType)) digest_ = service->NewDigest();
    return MeasureRoom(head);
  }

  // A download may fill its file system only up to the reserve that the program always keeps:
  // a body that declares more is refused before any of it is written, one that grows past it
  // is stopped there.
  Error MeasureRoom(const http::Response& head) {
    Result<std::uint64_t> free = request_.FreeSpace(file_->fd());
    if (!free.ok()) return Errorf("%s: %v", request_.DownloadLocation, free.error());
    free_ = *free;
    room_ = free_ > os::kSpaceReserve ? free_ - os::kSpaceReserve : 0;
    const std::optional<std::uint64_t> declared = DeclaredLength(head);
    if (declared && *declared > room_)
      return Errorf("the body of %d bytes does not fit in %s: %d bytes are free and %d must stay free", *declared,
                    request_.DownloadLocation, free_, os::kSpaceReserve);
    return nullptr;
  }

  Config& request_;
  log::Log& logger_;
  std::optional<StagedFile> file_;
  std::unique_ptr<checksum::Digest> digest_;
  std::string target_;
  std::uint64_t free_ = 0;  // the free space of the download folder's file system at the start
  std::uint64_t room_ = 0;  // how much of it the body may take
  bool tooLarge_ = false;
};

class downloadServiceImpl final : public DownloadService {
 public:
  downloadServiceImpl(int clientType, const http::ClientConfig& config)
      : clientType_(clientType), config_(config), client_(http::GetClientServiceByType(clientType, config)) {}

  Response Download(Config& request) override {
    const Config main = request;
    Attempt result;
    bool mirrorTried = false;
    if (!request.MirrorSites.empty()) {
      request.Header["url"] = request.URL;
      request.Header["checksumValue"] = request.CheckSum;
      request.Header["checksumType"] = request.CheckSumType.Name;
      const std::vector<MirrorSites> mirrors = request.MirrorSites;
      for (const MirrorSites& mirror : mirrors) {
        request.URL = mirror.MirrorURL;
        result = AttemptLoop(request);
        mirrorTried = true;
        if (!result.networkLevel) break;
      }
    }
    const bool mirrorFailed = mirrorTried && result.networkLevel;
    Error mirrorError = mirrorFailed ? result.response.Error : Error();
    if (!mirrorTried || result.response.Error) {
      Config copy = main;
      result = Once(copy);
      CopyBack(copy, request);
    }
    if (result.response.Error) {
      result.response.MirrorFailure = false;
      return result.response;
    }
    Response validated = Validate(request, std::move(*result.file), std::move(result.digest));
    validated.MirrorFailure = mirrorFailed;
    validated.MirrorFailureError = mirrorError;
    return validated;
  }

 private:
  static void CopyBack(const Config& from, Config& to) {
    const std::string generated = to.generatedName;
    to = from;
    if (to.generatedName.empty()) to.generatedName = generated;
  }

  static log::Log& Logger(const Config& request) { return request.LoggerFunc ? request.LoggerFunc() : DiscardLogger(); }

  Attempt AttemptLoop(Config& request) {
    const int attempts = std::max(1, request.DownloadRetryCount);
    Attempt result;
    for (int i = 0; i < attempts; ++i) {
      if (i > 0) clock::Sleep(request.DownloadRetryDelay);
      result = Once(request);
      if (!result.retryable) break;
    }
    return result;
  }

  // The redirect rule: at most 9 redirects, the request's headers set again on each.
  static http::CheckRedirect Redirects(const Config& request) {
    return [header = request.Header](http::Request& next, const std::vector<http::Request>& via) -> Error {
      if (static_cast<int>(via.size()) >= kRedirectLimit) return Errorf("stopped after %d redirects", kRedirectLimit);
      for (const auto& [name, value] : header) http::SetHeader(next.Header, name, value);
      return nullptr;
    };
  }

  Result<http::Response> Send(http::HTTPClientService& client, const Config& request, BodySink& sink) {
    http::Request message{"GET", request.URL, {}, "", [&sink](const http::Response& head, std::string_view chunk) {
                            return sink.Write(head, chunk);
                          }};
    for (const auto& [name, value] : request.Header) http::SetHeader(message.Header, name, value);
    client.SetCheckRedirect(Redirects(request));
    return client.Do(std::move(message));
  }

  Attempt Once(Config& request) {
    log::Log& logger = Logger(request);
    if (Result<http::URLParts> parsed = http::ParseURL(request.URL); !parsed.ok()) {
      logger.Trace(request.TransactionID, "Failed to create request for url : %s with Error : %v", request.URL,
                   parsed.error());
      return Failure(request, kRequestCreationFailed, parsed.error());
    }
    BodySink sink(request, logger);
    Result<http::Response> sent = Send(*client_, request, sink);
    const bool proxyFailed = http::IsProxyFailure(sent);
    if (proxyFailed) {
      const Error err = sent.ok() ? Errorf("Failed to download. StatusCode %d", sent->StatusCode) : sent.error();
      if (config_.ProxySetting.IP.empty()) {
        logger.Trace(request.TransactionID, "Failed to execute request without Proxy for url : %s with Error : %v",
                     request.URL, err);
        return Failure(request, kWithoutProxyRequestExecutionFailed, err, true);
      }
      logger.Trace(request.TransactionID,
                   "Failed to execute request with Proxy for url : %s with Error : %v retrying without Proxy ",
                   request.URL, err);
      std::unique_ptr<http::HTTPClientService> direct = http::GetClientServiceByType(clientType_, DirectConfig());
      BodySink directSink(request, logger);
      sent = Send(*direct, request, directSink);
      if (!sent.ok()) {
        logger.Trace(request.TransactionID, "Failed to execute request without Proxy for url  : %s with Error : %v \n ",
                     request.URL, sent.error());
        return Failure(request, kWithoutProxyRequestExecutionFailed, sent.error(), true);
      }
      return Handle(request, *sent, directSink);
    } else if (!sent.ok()) {
      logger.Trace(request.TransactionID, "Failed to execute request with or without proxy for url : %s with Error : %v",
                   request.URL, sent.error());
      return Failure(request, kRequestExecutionFailed, sent.error(), true);
    }
    return Handle(request, *sent, sink);
  }

  Attempt Handle(Config& request, const http::Response& response, BodySink& sink) {
    const std::vector<int>& retryable = request.RetryableStatuses.empty() ? kDefaultRetryable : request.RetryableStatuses;
    Attempt attempt;
    if (std::find(retryable.begin(), retryable.end(), response.StatusCode) != retryable.end()) {
      attempt = Failure(request, kHandleResponseFailed, Errorf("Failed to download. StatusCode %d", response.StatusCode));
      attempt.retryable = true;
    } else if (!Accepted(response.StatusCode)) {
      attempt = Failure(request, kHandleResponseFailed, Errorf("Failed to download. StatusCode %d", response.StatusCode));
    } else if (response.BodyError) {
      attempt = Failure(request, kHandleResponseFailed, response.BodyError);
      attempt.tooLarge = sink.tooLarge();
    } else {
      Result<StagedFile> file = sink.Finish(response);
      if (!file.ok()) return Failure(request, kHandleResponseFailed, file.error());
      attempt.file.emplace(std::move(file).value());
      attempt.digest = sink.TakeDigest();
      attempt.response.Destination = request.Destination();
    }
    attempt.response.StatusCode = response.StatusCode;
    return attempt;
  }

  // The fallback client: the same limits and certificate check, no proxy of its own.
  http::ClientConfig DirectConfig() const {
    http::ClientConfig direct = config_;
    direct.UseIEProxy = false;
    direct.ProxySetting = http::ProxySetting{};
    return direct;
  }

  // Fetches the expected checksum from the side file beside the download into `expected`;
  // the failed response when that fails. The side file stays in the folder.
  std::optional<Response> FetchExpected(Config& request, std::string& expected) {
    Config side;
    side.URL = request.URL + "." + request.CheckSumType.Name;
    side.DownloadLocation = request.DownloadLocation;
    side.KeepOriginalName = request.KeepOriginalName;
    side.TransactionID = request.TransactionID;
    side.CheckSumType = request.CheckSumType;
    side.LoggerFunc = request.LoggerFunc;
    side.FreeSpace = request.FreeSpace;
    side.maxSize = kMaxSideFileSize;
    Attempt attempt = Once(side);
    if (attempt.tooLarge) {
      attempt.response.ErrorCode = std::string(kChecksumValidationFailed);
      attempt.response.Error = Errorf("the checksum side file %s is larger than %d bytes", side.URL, kMaxSideFileSize);
    }
    if (attempt.response.Error) return attempt.response;
    const std::string stored = side.DownloadLocation + "/" + side.FileName;
    expected.assign(kMaxSideFileSize, '\0');
    const ssize_t got = ::pread(attempt.file->fd(), expected.data(), expected.size(), 0);
    Error err = got < 0 ? os::NewPathError("read", stored, errno) : attempt.file->Commit();
    if (err) {
      Response failed;
      failed.Error = err;
      failed.ErrorCode = std::string(kFileReadingFailed);
      failed.Destination = request.Destination();
      return failed;
    }
    expected.resize(static_cast<std::size_t>(got));
    return std::nullopt;
  }

  // Checks the staged file against the expected checksum by the digest taken while it was
  // written (the file has been written by nobody else since), and puts it in place.
  Response Validate(Config& request, StagedFile file, std::unique_ptr<checksum::Digest> digest) {
    Response response;
    response.Destination = request.Destination();
    const checksum::Service* service = checksum::GetService(request.CheckSumType);
    if (service == nullptr) {
      response.Error = NewError(std::string(checksum::kErrUnsupportedChecksumType));
      response.ErrorCode = std::string(kChecksumServiceCreationFailed);
      return response;
    }
    std::string expected = request.CheckSum;
    if (expected.empty() && request.CheckSumType != checksum::kNone) {
      if (std::optional<Response> failed = FetchExpected(request, expected)) return *failed;
    }
    Result<std::string> calculated = digest ? digest->Finish() : std::string();
    const checksum::Validation validation = calculated.ok()
                                                ? service->Check(*calculated, expected)
                                                : checksum::Validation{false, checksum::CalculationError(calculated.error())};
    if (validation.error) {
      response.Error = validation.error;
      response.ErrorCode = std::string(kChecksumValidationFailed);
      response.Size = static_cast<std::int64_t>(file.size());
      return response;
    }
    if (Error err = file.Commit()) {
      response.Error = err;
      response.ErrorCode = std::string(kHandleResponseFailed);
    }
    return response;
  }

  int clientType_;
  http::ClientConfig config_;
  std::unique_ptr<http::HTTPClientService> client_;
};

}  // namespace

std::string Config::Destination() {
  if (generatedName.empty()) {
    if (!FileName.empty()) {
      generatedName = FileName;
    } else if (!KeepOriginalName) {
      generatedName = "platform" + std::to_string(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                                      clock::Now().time_since_epoch()).count());
    } else {
      generatedName = ".";
    }
  }
  return DownloadLocation + "/" + (FileName.empty() ? generatedName : FileName);
}

std::unique_ptr<DownloadService> NewDownloadService(int clientType, const http::ClientConfig& config) {
  return std::make_unique<downloadServiceImpl>(clientType, config);
}

}  // namespace kestrane::download
