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
#include "settings/run_values.h"

namespace kestrane::operators {

// Takes "Download", and "WebFunction" with a WebFunction.InstallationPath, to DownloadFile;
// any other "WebFunction" to DownloadMeta; anything else fails with
// "ErrUnsupportedDownloadLocation". Every call is made for the run `run`: its endpoint, agent
// version, key and proxy; a web function's InstallationPath lies under its agent root.
Error DownloadAction(std::string_view transactionID, const settings::RunValues& run,
                         const model::Operation& operation);

// Stores the addressed file in the download location, checked against FileHash. Failures are
// "<category> | <sub-category> | Unable to Download file for configuration : ..." texts.
Error DownloadFile(std::string_view transactionID, const settings::RunValues& run, const model::Operation& operation);

// The longest web-function answer taken; a longer one fails the operation.
inline constexpr std::size_t kMaxWebFunctionAnswer = 64 * 1024;

// Calls a web function and sets the environment variable WebFunction.EnvironmentVariable to
// its answer (its Base64 text when ValueAs is "Base64") for the rest of the run, so that later
// installers and templates see it. An answer longer than kMaxWebFunctionAnswer fails with
// "ErrReadingRequestBody: ..."; a variable that would leave later installers unable to start
// (too long, or an environment grown too large) is not set: "ErrFailedSetEnv: ...".
Error DownloadMeta(std::string_view transactionID, const model::Operation& operation, const settings::RunValues& run,
                   http::Communication& communication);

// The proxy of web-function calls, decoded from the run's `encodedProxySetting` (Base64 of JSON)
// on every call; none when it is empty or does not decode (which is logged).
std::optional<http::ProxySetting> GetProxySetting(std::string_view transactionID, const std::string& encodedProxySetting);

// The address of a call, with the run's endpointID, webFunctionBaseURL and configuration:
//   VeskBrokerPath, trimmed, as a format receiving the endpoint ID, after the base address;
//   else URL; else, with WebFunction.Name and Provider, the configured WebFunctionURL filled
//   with the base address, the endpoint ID, the provider and the name; else "ErrInvalidWebFunction".
Result<std::string> RequestURL(const model::Operation& operation, const settings::RunValues& run);

// The headers of every call: "endpointID", "Accept-Encoding", "Accept", the agent version and
// the signature over the empty text with the agent's private key ("" when signing fails or
// the run has no crypto manager).
http::Headers RequestHeaders(const settings::RunValues& run);

}  // namespace kestrane::operators
