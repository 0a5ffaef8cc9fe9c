// The values that start-up fixes for the whole run: the command-line arguments, the agent tree,
// the backup suffix, the program configuration and the crypto manager. Start-up builds the one
// RunValues of a run before the package run starts and hands it down by const reference; nothing
// changes it afterwards.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "common/crypto/crypto.h"
#include "settings/config.h"
#include "settings/service_init.h"

namespace kestrane::settings {

// The agent platform's system service when the command line names none.
inline constexpr std::string_view kDefaultPlatformServiceName = "Ovandrelith";

// The text that marks backup copies before the run knows its manifest version; the clean-up of
// old copies matches on it alone.
inline constexpr std::string_view kDefaultBackupSuffix = ".BK";

// Deliberately without a field table: it holds the agent's private key and the proxy setting,
// which must never be printed or logged.
struct RunValues {
  // The agent root directory, against which installation paths resolve ("../" in production).
  std::string agentRoot;
  // The program's directory, absolute: the directory of the program path it was started with.
  std::string programDir;
  // Where the configuration and log files are, as the command line gave them.
  ServiceInit serviceInit;

  // Argument 4 when it names the platform, else "Ovandrelith".
  std::string platformServiceName{kDefaultPlatformServiceName};
  // Argument 3; set only once the logger runs with the configured settings.
  std::string endpointID;
  // Argument 5: put in front of every web-function address.
  std::string webFunctionBaseURL;
  // Argument 6: sent with web-function requests.
  std::string agentVersion;
  // Argument 7: the agent's private key, PEM encrypted under the crypto pass phrase. A secret.
  std::string agentPrivateKey;
  // Argument 8: Base64 of the JSON proxy record; may carry credentials. A secret.
  std::string encodedProxySetting;

  // Marks backup copies: "." + manifest version + ".BK" once the manifest version is known.
  std::string backupSuffix{kDefaultBackupSuffix};
  // The program configuration: the file's settings over the defaults.
  Config config;
  // Protected by the crypto pass phrase, no key loaded; null when start-up made none.
  std::shared_ptr<crypto::CryptoMgr> cryptoManager;
};

// A crypto manager protected by `passPhrase`, with no key loaded.
std::shared_ptr<crypto::CryptoMgr> NewCryptoManager(const std::string& passPhrase);

}  // namespace kestrane::settings
