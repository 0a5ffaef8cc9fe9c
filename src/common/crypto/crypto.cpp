/*
 * Implements CryptoMgr with OpenSSL RSA: 2048-bit keys, OAEP encryption using SHA-256 for both
 * hash and MGF1, and SHA-256 signatures, with cipher texts and signatures carried as Base64. A
 * private key is stored as PKCS #8 DER, encrypted with the configured password into a PEM block
 * labelled "RSA PRIVATE KEY"; a public key is stored as PKCS #1 DER in an "RSA PUBLIC KEY" block.
 * rsaManager holds the configuration and a cached key. The cache-key and Encode methods use that
 * cache, while the other methods parse the key text they are given on each call.
 */
#include "common/crypto/crypto.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include "common/crypto/base64.h"
#include "common/crypto/pem.h"

namespace kestrane::crypto {
namespace {

constexpr std::string_view kPrivateKeyType = "RSA PRIVATE KEY";
constexpr std::string_view kPublicKeyType = "RSA PUBLIC KEY";
constexpr int kKeyBits = 2048;

using PkeyContext = std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)>;
using DigestContext = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;
using Pkcs8 = std::unique_ptr<PKCS8_PRIV_KEY_INFO, decltype(&PKCS8_PRIV_KEY_INFO_free)>;

// Wraps an OpenSSL key so that EVP_PKEY_free releases it; a null pointer gives an empty Key.
Key Own(EVP_PKEY* key) { return Key(key, EVP_PKEY_free); }

Error PrivateKeyIsNil() { return Errorf("Private key is nil"); }

// An error for a failed OpenSSL call: `what`, then OpenSSL's reason when it gave one. The queue
// is emptied so that a later call does not report this failure.
Error OpenSSLError(std::string_view what) {
  // The most recent queued error is the one reported. Clearing the whole queue keeps it out of the
  // next call's report.
  const unsigned long code = ERR_peek_last_error();
  ERR_clear_error();
  if (code == 0) return Errorf("%s", what);
  const char* reason = ERR_reason_error_string(code);
  return Errorf("%s: %s", what, reason != nullptr ? reason : "unknown error");
}

const unsigned char* Bytes(std::string_view text) { return reinterpret_cast<const unsigned char*>(text.data()); }

// Returns false for an empty key, so callers need no separate null check.
bool IsRSA(const Key& key) { return key && EVP_PKEY_get_base_id(key.get()) == EVP_PKEY_RSA; }

Result<Key> ParsePkcs8(std::string_view der) {
  const unsigned char* cursor = Bytes(der);
  Pkcs8 info(d2i_PKCS8_PRIV_KEY_INFO(nullptr, &cursor, static_cast<long>(der.size())), PKCS8_PRIV_KEY_INFO_free);
  // A parse that stops before the end means trailing bytes, which are refused too; OpenSSL's
  // queued reasons are dropped in favour of this message.
  if (!info || cursor != Bytes(der) + der.size()) {
    ERR_clear_error();
    return Errorf("x509: failed to parse private key: not a PKCS #8 structure");
  }
  // EVP_PKCS82PKEY accepts any key algorithm, hence the RSA check after it.
  Key key = Own(EVP_PKCS82PKEY(info.get()));
  if (!key) return OpenSSLError("x509: failed to parse private key");
  if (!IsRSA(key)) return Errorf("x509: failed to parse private key: not an RSA key");
  return key;
}

Result<std::string> EncodePkcs8(const Key& key) {
  Pkcs8 info(EVP_PKEY2PKCS8(key.get()), PKCS8_PRIV_KEY_INFO_free);
  if (!info) return OpenSSLError("cannot build the PKCS #8 structure");
  unsigned char* der = nullptr;
  const int size = i2d_PKCS8_PRIV_KEY_INFO(info.get(), &der);
  if (size <= 0) return OpenSSLError("cannot encode the PKCS #8 structure");
  std::string out(reinterpret_cast<char*>(der), static_cast<std::size_t>(size));
  // This DER holds the private key, so its buffer is wiped as it is freed.
  OPENSSL_clear_free(der, static_cast<std::size_t>(size));
  return out;
}

Result<std::string> EncodePkcs1PublicKey(const Key& key) {
  unsigned char* der = nullptr;
  const int size = i2d_PublicKey(key.get(), &der);
  if (size <= 0) return OpenSSLError("cannot encode the public key");
  std::string out(reinterpret_cast<char*>(der), static_cast<std::size_t>(size));
  OPENSSL_free(der);
  return out;
}

// Reads a private key text: one encrypted "RSA PRIVATE KEY" block and nothing after it.
Result<Key> ReadPrivateKey(std::string_view text, std::string_view passPhrase) {
  Result<PemBlock> block = DecodeFirstBlock(text);
  // A missing block, another label, or any text after the block all get the same message.
  if (!block.ok() || block->type != kPrivateKeyType || block->followed)
    return Errorf("failed to decode PEM block containing private key");
  Result<std::string> der = DecryptTraditional(*block, passPhrase);
  if (!der.ok()) return Errorf("failed to decrypt PEM block containing private key");
  Result<Key> key = ParsePkcs8(*der);
  // der is known to be good here, since a failed decryption returned above. The plain key bytes
  // are wiped once parsed, whether or not parsing worked.
  OPENSSL_cleanse(der->data(), der->size());
  return key;
}

// Reads a public key text. A block of another label is accepted when text follows it; its
// content must still be a PKCS #1 public key.
Result<Key> ReadPublicKey(std::string_view text) {
  Result<PemBlock> block = DecodeFirstBlock(text);
  if (!block.ok() || (block->type != kPublicKeyType && !block->followed))
    return Errorf("failed to decode PEM block containing public key");
  const unsigned char* cursor = Bytes(block->bytes);
  Key key = Own(d2i_PublicKey(EVP_PKEY_RSA, nullptr, &cursor, static_cast<long>(block->bytes.size())));
  // The queue is cleared whatever the outcome, since the error below carries its own message;
  // bytes left over after the key are refused.
  ERR_clear_error();
  if (!key || cursor != Bytes(block->bytes) + block->bytes.size()) return Errorf("failed to import public key");
  return key;
}

// Runs one EVP_PKEY operation over `input` with the OAEP settings: init, then `apply` twice
// (size, then data).
template <class Init, class Apply>
Result<std::string> Oaep(const Key& key, std::string_view input, Init init, Apply apply, std::string_view what) {
  PkeyContext context(EVP_PKEY_CTX_new(key.get(), nullptr), EVP_PKEY_CTX_free);
  if (!context || init(context.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(context.get(), RSA_PKCS1_OAEP_PADDING) != 1 ||
      EVP_PKEY_CTX_set_rsa_oaep_md(context.get(), EVP_sha256()) != 1 ||
      EVP_PKEY_CTX_set_rsa_mgf1_md(context.get(), EVP_sha256()) != 1)
    return OpenSSLError(what);
  // The first apply call only reports an upper bound for the output. The second call writes the
  // output and sets the real length, which the resize keeps.
  std::size_t size = 0;
  if (apply(context.get(), nullptr, &size, Bytes(input), input.size()) != 1) return OpenSSLError(what);
  std::string out(size, '\0');
  if (apply(context.get(), reinterpret_cast<unsigned char*>(out.data()), &size, Bytes(input), input.size()) != 1)
    return OpenSSLError(what);
  out.resize(size);
  return out;
}

Result<std::string> EncryptOaep(const Key& key, std::string_view plainText) {
  // Checked first so that the error names the limit rather than an OpenSSL reason code.
  const std::size_t limit = static_cast<std::size_t>(EVP_PKEY_get_size(key.get())) - 2 * 32 - 2;
  if (plainText.size() > limit) return Errorf("crypto/rsa: message too long for RSA key size");
  Result<std::string> sealed = Oaep(key, plainText, EVP_PKEY_encrypt_init, EVP_PKEY_encrypt, "crypto/rsa: encryption error");
  if (!sealed.ok()) return sealed.error();
  return Base64Encode(*sealed);
}

Result<std::string> DecryptOaep(const Key& key, std::string_view cipherText) {
  Result<std::string> sealed = Base64Decode(cipherText);
  if (!sealed.ok()) return sealed.error();
  return Oaep(key, *sealed, EVP_PKEY_decrypt_init, EVP_PKEY_decrypt, "crypto/rsa: decryption error");
}

Result<std::string> Sign(const Key& key, std::string_view data) {
  DigestContext context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  std::size_t size = 0;
  // The same two-call pattern: EVP_DigestSign with no buffer gives the signature size, and the
  // second call signs.
  if (!context || EVP_DigestSignInit(context.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1 ||
      EVP_DigestSign(context.get(), nullptr, &size, Bytes(data), data.size()) != 1)
    return OpenSSLError("crypto/rsa: signing error");
  std::string signature(size, '\0');
  if (EVP_DigestSign(context.get(), reinterpret_cast<unsigned char*>(signature.data()), &size, Bytes(data),
                     data.size()) != 1)
    return OpenSSLError("crypto/rsa: signing error");
  signature.resize(size);
  return Base64Encode(signature);
}

Error Verify(std::string_view signature, std::string_view data, const Key& key) {
  // An empty or non-RSA key is refused before any decoding.
  if (!IsRSA(key)) return Errorf("Invalid public key");
  Result<std::string> raw = Base64Decode(signature);
  if (!raw.ok()) return Errorf("Failed to decode signature, %v", raw.error());
  DigestContext context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!context || EVP_DigestVerifyInit(context.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1)
    return OpenSSLError("crypto/rsa: verification error");
  const int verified = EVP_DigestVerify(context.get(), Bytes(*raw), raw->size(), Bytes(data), data.size());
  // A mismatch leaves reasons on the queue; they are dropped so that only this call's message
  // reports it, and any result other than 1 counts as a failure.
  ERR_clear_error();
  return verified == 1 ? Error() : Errorf("crypto/rsa: verification error");
}

class rsaManager final : public CryptoMgr {
 public:
  explicit rsaManager(Config config) : config_(std::move(config)) {}

  Result<std::string> Decrypt(std::string_view cipherText, std::string_view privateKey) override {
    // The text is decoded here only so that a malformed one is refused before the private key is
    // read and decrypted; DecryptOaep decodes it again.
    Result<std::string> sealed = Base64Decode(cipherText);
    if (!sealed.ok()) return sealed.error();
    Result<Key> key = ReadPrivateKey(privateKey, config_.Password);
    if (!key.ok()) return key.error();
    return DecryptOaep(*key, cipherText);
  }

  Result<std::string> DecryptWithCacheKey(std::string_view cipherText) override {
    // Needs the cached key from GenerateKeys or LoadPrivateKey.
    if (!key_) return PrivateKeyIsNil();
    return DecryptOaep(key_, cipherText);
  }

  Result<std::string> EncodePrivateKey() override {
    if (!key_) return PrivateKeyIsNil();
    Result<std::string> der = EncodePkcs8(key_);
    if (!der.ok()) return Errorf("Marshaling private key to bytes, %+v", der.error());
    // The PEM encryption uses the configured password, and the plain DER is wiped right after,
    // whether sealing worked or not.
    Result<Encrypted> sealed = EncryptTraditional(*der, config_.Password);
    OPENSSL_cleanse(der->data(), der->size());
    if (!sealed.ok()) return Errorf("Encoding private key with AES256, %+v", sealed.error());
    return EncodeBlock(kPrivateKeyType, sealed->headers, sealed->bytes);
  }

  Result<std::string> EncodePublicKey() override {
    if (!key_) return PrivateKeyIsNil();
    Result<std::string> der = EncodePkcs1PublicKey(key_);
    if (!der.ok()) return der.error();
    // A public key block carries no headers.
    return EncodeBlock(kPublicKeyType, "", *der);
  }

  Result<std::string> Encrypt(std::string_view plainText, std::string_view publicKey) override {
    Result<Key> key = ReadPublicKey(publicKey);
    if (!key.ok()) return Errorf("Invalid public key, %v", key.error());
    return EncryptOaep(*key, plainText);
  }

  Result<std::string> EncryptWithCacheKey(std::string_view plainText) override {
    if (!key_) return PrivateKeyIsNil();
    return EncryptOaep(key_, plainText);
  }

  Error GenerateKeys() override {
    // Replaces any cached key. If generation fails, the cache is left empty rather than keeping
    // the previous key.
    key_ = Own(EVP_RSA_gen(kKeyBits));
    if (!key_) return OpenSSLError("crypto/rsa: key generation failed");
    return nullptr;
  }

  Error LoadPrivateKey(std::string_view privateKey) override {
    Result<Key> key = ReadPrivateKey(privateKey, config_.Password);
    if (!key.ok()) return Errorf("Failed to load private key, %v", key.error());
    // The cache changes only after the new key has been read.
    key_ = *key;
    return nullptr;
  }

  Result<Key> PrivateKeyInstance(std::string_view privateKey) override {
    // Parses the key without touching the cached one.
    return ReadPrivateKey(privateKey, config_.Password);
  }

  Result<Key> PublicKeyInstance(std::string_view publicKey) override { return ReadPublicKey(publicKey); }

  Result<std::string> SignData(std::string_view data, std::string_view privateKey) override {
    // The private key text is decrypted and parsed again on every call.
    Result<Key> key = ReadPrivateKey(privateKey, config_.Password);
    if (!key.ok()) return key.error();
    return Sign(*key, data);
  }

  Error VerifyDataWithPublicKeyInstance(std::string_view signature, std::string_view data,
                                        const Key& publicKey) override {
    return Verify(signature, data, publicKey);
  }

  Error VerifyDataWithPublicKeyString(std::string_view signature, std::string_view data,
                                      std::string_view publicKey) override {
    // Parse failures are wrapped as "Invalid public key", as in Encrypt.
    Result<Key> key = ReadPublicKey(publicKey);
    if (!key.ok()) return Errorf("Invalid public key, %v", key.error());
    return Verify(signature, data, *key);
  }

 private:
  // Holds the Password used to encrypt and decrypt every private key's PEM block.
  Config config_;
  Key key_;
};

}  // namespace

// Each call builds a manager with its own empty key cache.
std::shared_ptr<CryptoMgr> NewCryptoMgr(Config config) { return std::make_shared<rsaManager>(std::move(config)); }

}  // namespace kestrane::crypto
