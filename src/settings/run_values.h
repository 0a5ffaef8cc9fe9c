// The values that start-up fixes for the whole run from the command line. Each is written
// once, before the package run starts, and only read afterwards.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "common/crypto/crypto.h"

namespace kestrane::settings {

// The agent platform's system service when the command line names none.
inline constexpr std::string_view kDefaultPlatformServiceName = "Ovandrelith";

// Argument 4 when it names the platform, else "Ovandrelith".
inline std::string platformServiceName{kDefaultPlatformServiceName};
// Argument 3; stored only once the logger runs with the configured settings.
inline std::string endpointID;
// Argument 5: put in front of every web-function address.
inline std::string webFunctionBaseURL;
// Argument 6: sent with web-function requests.
inline std::string agentVersion;
// Argument 7: the agent's private key, PEM encrypted under the crypto pass phrase. A secret:
// never print or log it.
inline std::string agentPrivateKey;
// Argument 8: Base64 of the JSON proxy record; may carry credentials. Never print or log it.
inline std::string encodedProxySetting;
// The crypto manager, made at start-up with the pass-phrase setting and no key loaded; null
// before that.
inline std::shared_ptr<crypto::CryptoMgr> cryptoManager;

// Makes `cryptoManager`, protected by `passPhrase`; no key is loaded.
void createCryptoManagerImpl(const std::string& passPhrase);
inline std::function<decltype(createCryptoManagerImpl)> CreateCryptoManager = createCryptoManagerImpl;

// Tests only: puts every value back to its start-of-process state.
void ResetRunValuesForTest();

}  // namespace kestrane::settings
