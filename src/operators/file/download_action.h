// The "Download" and "WebFunction" actions of the File operator: fetch a file, or the value of
// a web function of the management service, over HTTPS. Every call carries the endpoint's
// identity, the agent's version and a signature made with the agent's private key.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "common/errors/error.h"
#include "common/http/client_config.h"
#include "common/http/message.h"
#include "common/http/outbound.h"
#include "model/manifest.h"

namespace kestrane::operators {

// Takes "Download", and "WebFunction" with a WebFunction.InstallationPath, to DownloadFile;
// any other "WebFunction" to DownloadMeta; anything else fails with
// "ErrUnsupportedDownloadLocation". `agentRoot` is the agent root directory, under which a web
// function's InstallationPath lies.
Error downloadActionImpl(std::string_view transactionID, const std::string& agentRoot,
                         const model::Operation& operation, const std::string& endpointID);

// Stores the addressed file in the download location, checked against FileHash. Failures are
// "<category> | <sub-category> | Unable to Download file for configuration : ..." texts.
Error DownloadFile(std::string_view transactionID, const std::string& agentRoot, const model::Operation& operation,
                   const std::string& endpointID);

// The longest web-function answer taken; a longer one fails the operation.
inline constexpr std::size_t kMaxWebFunctionAnswer = 64 * 1024;

// Calls a web function and sets the environment variable WebFunction.EnvironmentVariable to
// its answer (its Base64 text when ValueAs is "Base64") for the rest of the run, so that later
// installers and templates see it. An answer longer than kMaxWebFunctionAnswer fails with
// "ErrReadingRequestBody: ..."; a variable that would leave later installers unable to start
// (too long, or an environment grown too large) is not set: "ErrFailedSetEnv: ...".
Error DownloadMeta(std::string_view transactionID, const model::Operation& operation, const std::string& endpointID,
                   http::Communication& communication);

// The proxy of web-function calls, decoded from the run's encodedProxySetting (Base64 of JSON)
// on every call; none when it is empty or does not decode (which is logged).
std::optional<http::ProxySetting> GetProxySetting(std::string_view transactionID);

// The address of a call:
//   VeskBrokerPath, trimmed, as a format receiving `endpointID`, after webFunctionBaseURL;
//   else URL; else, with WebFunction.Name and Provider, the configured WebFunctionURL filled
//   with the base address, `endpointID`, the provider and the name; else "ErrInvalidWebFunction".
Result<std::string> RequestURL(const model::Operation& operation, const std::string& endpointID);

// The headers of every call: "endpointID", "Accept-Encoding", "Accept", the agent version and
// the signature over the empty text ("" when signing fails).
http::Headers RequestHeaders(const std::string& endpointID);

}  // namespace kestrane::operators
