#include "settings/run_values.h"

namespace kestrane::settings {

void createCryptoManagerImpl(const std::string& passPhrase) {
  cryptoManager = crypto::NewCryptoMgr(crypto::Config{passPhrase});
}

void ResetRunValuesForTest() {
  platformServiceName = std::string(kDefaultPlatformServiceName);
  endpointID.clear();
  webFunctionBaseURL.clear();
  agentVersion.clear();
  agentPrivateKey.clear();
  encodedProxySetting.clear();
  cryptoManager.reset();
}

}  // namespace kestrane::settings
