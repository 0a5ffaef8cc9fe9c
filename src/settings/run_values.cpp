/*
 * Builds a crypto manager from a config holding only the pass phrase.
 */
#include "settings/run_values.h"

namespace kestrane::settings {

std::shared_ptr<crypto::CryptoMgr> NewCryptoManager(const std::string& passPhrase) {
  return crypto::NewCryptoMgr(crypto::Config{passPhrase});
}

}  // namespace kestrane::settings
