// The crypto manager: the agent's RSA key material and the few public-key operations the
// agent's components share.
//
// Formats, fixed because the agent core and the management service read and write them too:
//   private key text  one PEM block "RSA PRIVATE KEY" holding the PKCS #8 DER encoding,
//                     encrypted the traditional OpenSSL way (Proc-Type 4,ENCRYPTED; DEK-Info
//                     AES-256-CBC with a random 16-byte IV; key from the pass phrase and the
//                     IV's first 8 bytes by the MD5-based derivation, one round)
//   public key text   one PEM block "RSA PUBLIC KEY" holding the PKCS #1 DER encoding
//   cipher text       Base64 of RSAES-OAEP with SHA-256 (hash and mask) and an empty label
//   signature         Base64 of RSASSA-PKCS1-v1_5 over the SHA-256 digest of the data
//
// Nothing here logs, and no error text repeats a key text or the pass phrase.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "common/errors/error.h"

struct evp_pkey_st;

namespace kestrane::crypto {

// Settings of a manager. `Password` protects private keys in PEM form; it is a secret.
struct Config {
  std::string Password;
};

// A decoded key (private or public); null when there is none.
using Key = std::shared_ptr<evp_pkey_st>;

class CryptoMgr {
 public:
  virtual ~CryptoMgr() = default;

  // The plain text of a Base64 cipher text, decrypted with the private key of `privateKey`.
  virtual Result<std::string> Decrypt(std::string_view cipherText, std::string_view privateKey) = 0;
  // As Decrypt, with the loaded key; "Private key is nil" when none is loaded.
  virtual Result<std::string> DecryptWithCacheKey(std::string_view cipherText) = 0;
  // The private key text of the loaded key under the pass phrase.
  virtual Result<std::string> EncodePrivateKey() = 0;
  // The public key text of the loaded key.
  virtual Result<std::string> EncodePublicKey() = 0;
  // The Base64 cipher text of `plainText` for the key of `publicKey`. At most 190 bytes fit a
  // 2048-bit key.
  virtual Result<std::string> Encrypt(std::string_view plainText, std::string_view publicKey) = 0;
  // As Encrypt, with the public half of the loaded key.
  virtual Result<std::string> EncryptWithCacheKey(std::string_view plainText) = 0;
  // Makes a new 2048-bit key pair and loads it; on failure no key is loaded.
  virtual Error GenerateKeys() = 0;
  // Loads the key of a private key text; on failure the earlier key stays.
  virtual Error LoadPrivateKey(std::string_view privateKey) = 0;
  // The decoded key of a private key text; nothing is loaded.
  virtual Result<Key> PrivateKeyInstance(std::string_view privateKey) = 0;
  // The decoded key of a public key text.
  virtual Result<Key> PublicKeyInstance(std::string_view publicKey) = 0;
  // The Base64 signature of `data` with the key of `privateKey`.
  virtual Result<std::string> SignData(std::string_view data, std::string_view privateKey) = 0;
  // No error when `signature` is a valid signature of `data` under `publicKey`.
  virtual Error VerifyDataWithPublicKeyInstance(std::string_view signature, std::string_view data,
                                                const Key& publicKey) = 0;
  virtual Error VerifyDataWithPublicKeyString(std::string_view signature, std::string_view data,
                                              std::string_view publicKey) = 0;
};

// A manager with no key loaded. Not safe for concurrent use.
std::shared_ptr<CryptoMgr> NewCryptoMgr(Config config);

}  // namespace kestrane::crypto
