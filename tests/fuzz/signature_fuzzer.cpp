// The signed-package readers of outside input: a signature file's text, and a trusted key file's
// PEM text (which may hold anything an administrator or an attacker put in the folder).
#include "common/crypto/ed25519.h"
#include "tests/fuzz/fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kestrane;
  const std::string_view text = fuzz::Text(data, size);
  Result<std::string> signature = crypto::DecodeSignatureText(text);
  Result<crypto::Key> key = crypto::ReadEd25519PublicKey(text);
  // A key that reads must verify without trouble, whatever the signature.
  if (key.ok()) (void)crypto::VerifyEd25519(*key, text, signature.ok() ? *signature : std::string(64, '\0'));
  (void)crypto::ReadEd25519PrivateKey(text);
  return 0;
}
