// The crypto manager's PEM readers: a private key text (encrypted the traditional way) and a
// public key text, and the PEM block reader under both.
#include "common/crypto/crypto.h"
#include "common/crypto/pem.h"
#include "tests/fuzz/fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kestrane;
  // The seeds' private keys are encrypted under this pass phrase.
  static const std::shared_ptr<crypto::CryptoMgr> manager = crypto::NewCryptoMgr({.Password = "fuzz pass phrase"});
  const std::string_view text = fuzz::Text(data, size);
  if (Result<crypto::PemBlock> block = crypto::DecodeFirstBlock(text); block.ok())
    (void)crypto::DecryptTraditional(*block, "fuzz pass phrase");
  (void)manager->PrivateKeyInstance(text);
  (void)manager->PublicKeyInstance(text);
  return 0;
}
