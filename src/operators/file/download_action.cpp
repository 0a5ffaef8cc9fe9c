#include "operators/file/download_action.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "common/checksum/checksum.h"
#include "common/crypto/base64.h"
#include "common/download/download.h"
#include "common/http/service.h"
#include "common/log/log.h"
#include "common/records/json.h"
#include "common/text/text.h"
#include "files/path.h"
#include "settings/config.h"
#include "settings/run_values.h"
#include "common/os/error.h"

namespace kestrane::operators {
namespace {

constexpr std::string_view kSignatureHeader = "Vorantium-Agent-Payload-Sign";

// The longest single argument or environment string that the kernel takes in an exec
// (MAX_ARG_STRLEN, 32 pages).
constexpr std::size_t kMaxArgumentString = 32 * 4096;

std::string DownloadLocation(const std::string& agentRoot, const model::Operation& operation) {
  if (!operation.InstallationPath.empty()) return operation.InstallationPath;
  return files::JoinPath(agentRoot, operation.WebFunction.InstallationPath);
}

// The category and sub-category of a failed download's code.
std::pair<errors::Category, errors::SubCategory> Classify(std::string_view code) {
  using errors::Category;
  using errors::SubCategory;
  if (code == "ErrClientOffline" || code == download::kRequestCreationFailed || code == download::kRequestExecutionFailed)
    return {Category::kNetwork, SubCategory::kConnection};
  if (code == download::kWithoutProxyRequestExecutionFailed) return {Category::kNetwork, SubCategory::kProxy};
  if (code == download::kFileReadingFailed) return {Category::kFileSystem, SubCategory::kFileNotFound};
  if (code == download::kChecksumValidationFailed) return {Category::kDownload, SubCategory::kChecksumValidationFailed};
  return {Category::kInternal, SubCategory::kOperational};
}

// The type of a digest given without a type, by its length; NONE for other lengths.
checksum::Type TypeOfDigest(std::string_view digest) {
  switch (text::TrimSpace(digest).size()) {
    case 32: return checksum::kMD5;
    case 40: return checksum::kSHA1;
    case 64: return checksum::kSHA256;
    default: return checksum::kNone;
  }
}

// The size of the environment as the kernel counts it for an exec: every "NAME=value" with its
// terminating zero and its pointer.
std::size_t EnvironmentSize() {
  std::size_t size = 0;
  for (char** entry = environ; *entry != nullptr; ++entry) size += std::strlen(*entry) + 1 + sizeof(char*);
  return size;
}

// Sets the program's variable `name` to `value` for the rest of the run, so long as every later
// exec still fits: one "NAME=value" string may not exceed the kernel's limit for a single
// argument, and the whole environment keeps under half the room the kernel gives an exec, the
// other half being the installers' arguments. Otherwise every installer after it would fail to
// start.
Error SetRunVariable(const std::string& name, const std::string& value) {
  if (name.empty() || name.find('=') != std::string::npos || name.find('\0') != std::string::npos ||
      value.find('\0') != std::string::npos)
    return Errorf("setenv: invalid argument");
  const std::size_t entry = name.size() + 1 + value.size() + 1;
  if (entry > kMaxArgumentString)
    return Errorf("setenv %s: %d bytes are more than the %d an exec takes in one variable", name, entry,
                  kMaxArgumentString);
  const char* previous = std::getenv(name.c_str());
  const std::size_t replaced = previous == nullptr ? 0 : name.size() + 1 + std::strlen(previous) + 1 + sizeof(char*);
  const long argMax = ::sysconf(_SC_ARG_MAX);
  const std::size_t budget = argMax > 0 ? static_cast<std::size_t>(argMax) / 2 : kMaxArgumentString;
  const std::size_t after = EnvironmentSize() - replaced + entry + sizeof(char*);
  if (after > budget)
    return Errorf("setenv %s: the environment would grow to %d bytes, more than the %d that leave room to start "
                  "installers",
                  name, after, budget);
  if (::setenv(name.c_str(), value.c_str(), 1) != 0) return os::NewSyscallError("setenv", errno);
  return nullptr;
}

}  // namespace

Result<std::string> RequestURL(const model::Operation& operation, const settings::RunValues& run) {
  if (!operation.VeskBrokerPath.empty())
    return std::string(
        text::TrimSpace(run.webFunctionBaseURL + Sprintf(text::TrimSpace(operation.VeskBrokerPath), run.endpointID)));
  if (!operation.URL.empty()) return operation.URL;
  const model::WebFunction& function = operation.WebFunction;
  if (function.Name.empty() || function.Provider.empty()) return Errorf("ErrInvalidWebFunction");
  return Sprintf(run.config.WebFunctionURL, run.webFunctionBaseURL, run.endpointID, function.Provider,
                 function.Name);
}

http::Headers RequestHeaders(const settings::RunValues& run) {
  std::string signature;
  if (run.cryptoManager) {
    Result<std::string> signed_ = run.cryptoManager->SignData("", run.agentPrivateKey);
    if (signed_.ok()) signature = *signed_;
  }
  return {{"endpointID", {run.endpointID}},
          {"Accept-Encoding", {"*"}},
          {"Accept", {"*/*"}},
          {"Vorantium-Agent-Version", {run.agentVersion}},
          {std::string(kSignatureHeader), {signature}}};
}

Error DownloadAction(std::string_view transactionID, const settings::RunValues& run,
                         const model::Operation& operation) {
  if (operation.Action == "Download" ||
      (operation.Action == "WebFunction" && !operation.WebFunction.InstallationPath.empty()))
    return DownloadFile(transactionID, run, operation);
  if (operation.Action == "WebFunction") {
    std::shared_ptr<http::Communication> communication = http::NewCommunication();
    return DownloadMeta(transactionID, operation, run, *communication);
  }
  return Errorf("ErrUnsupportedDownloadLocation");
}

Error DownloadFile(std::string_view transactionID, const settings::RunValues& run, const model::Operation& operation) {
  const http::Headers headers = RequestHeaders(run);
  Result<std::string> url = RequestURL(operation, run);
  if (!url.ok()) return Errorf("ErrFailedToGetRequestURL: %+v", url.error());

  // A digest of a type the program cannot compute would go unchecked: refuse it.
  if (!operation.FileHash.empty() && !text::TrimSpace(operation.FileHashType).empty() &&
      !checksum::IsKnownTypeName(operation.FileHashType))
    return checksum::NoValidatorError(operation.FileHashType);

  download::Config request;
  request.URL = *url;
  request.FileName = operation.Name;
  request.DownloadLocation = DownloadLocation(run.agentRoot, operation);
  request.CheckSum = operation.FileHash;
  request.CheckSumType = checksum::GetType(operation.FileHashType);
  for (const auto& [name, values] : headers) request.Header[name] = values.empty() ? "" : values.front();
  // The downloader's trace lines go to the program's log, where a trace level shows them.
  request.LoggerFunc = []() -> log::Log& { return log::Get(); };
  if (!operation.FileHash.empty() && text::TrimSpace(operation.FileHashType).empty()) {
    // A digest without its type is checked by the type its length names rather than not at all.
    request.CheckSumType = TypeOfDigest(operation.FileHash);
    if (request.CheckSumType == checksum::kNone)
      log::Get().Warn(transactionID, "File hash %s of %s has no type and no known length; the download is not verified",
                      operation.FileHash, operation.Name);
  }

  download::Response response =
      download::NewDownloadService(http::kTLSClientType, run.config.Download)->Download(request);
  if (!response.Error) return nullptr;

  const auto [category, subCategory] = Classify(response.ErrorCode);
  request.Header[std::string(kSignatureHeader)] = "";
  return errors::Categorized(category, subCategory, "",
                             "%s | %s | Unable to Download file for configuration : %+v with error : %v", request,
                             response.Error);
}

Error DownloadMeta(std::string_view transactionID, const model::Operation& operation, const settings::RunValues& run,
                   http::Communication& communication) {
  const http::Headers headers = RequestHeaders(run);
  Result<std::string> url = RequestURL(operation, run);
  if (!url.ok()) return Errorf("ErrFailedToGetRequestURL: %+v", url.error());

  const std::optional<http::ProxySetting> proxy = GetProxySetting(transactionID, run.encodedProxySetting);
  Result<http::Response> response =
      communication.CreateAndExecuteRequest("GET", *url, transactionID, "", headers, proxy, kMaxWebFunctionAnswer);
  if (!response.ok()) return Errorf("ErrFailedToExecuteRequestURL: %+v", response.error());
  if (response->StatusCode != 200) return Errorf("ErrRequestStatusNotOk: %+v", *response);
  if (response->BodyError) return Errorf("ErrReadingRequestBody: %+v", response->BodyError);

  const std::string value =
      operation.WebFunction.ValueAs == "Base64" ? crypto::Base64Encode(response->Body) : response->Body;
  if (Error err = SetRunVariable(operation.WebFunction.EnvironmentVariable, value))
    return Errorf("ErrFailedSetEnv: %+v", err);
  return nullptr;
}

std::optional<http::ProxySetting> GetProxySetting(std::string_view transactionID, const std::string& encodedProxySetting) {
  if (encodedProxySetting.empty()) return std::nullopt;
  Result<std::string> decoded = crypto::Base64Decode(encodedProxySetting);
  if (!decoded.ok()) {
    log::Get().Error(transactionID, "ErrAgentProxy", "Failed to decrypt base64 proxy setting with err: %v",
                     decoded.error());
    return std::nullopt;
  }
  http::ProxySetting setting;
  // The decoder's complaint must not quote the text: it holds the proxy password.
  if (Error err = records::DecodeJsonText(*decoded, setting, {.hideText = true})) {
    log::Get().Error(transactionID, "ErrAgentProxy", "Failed to Unmarshal Proxy Details with err: %v", err);
    return std::nullopt;
  }
  return setting;
}

}  // namespace kestrane::operators
