/*
 * Reads Ed25519 keys from PEM text, makes new key pairs, and signs and checks whole messages
 * through OpenSSL's EVP interface. Both readers go through OneBlock, which takes the first block
 * from DecodeFirstBlock and refuses a wrong label, any header lines or trailing content. Only then
 * is the DER decoded and its algorithm checked. Every path that calls OpenSSL clears its error
 * queue before returning, so no stale entry reaches a later caller. PEM output is built in a
 * memory buffer by PemText, which wipes that buffer once the text is copied out.
 */
#include "common/crypto/ed25519.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <memory>

#include "common/crypto/base64.h"
#include "common/crypto/pem.h"

namespace kestrane::crypto {
namespace {

constexpr std::string_view kPublicKeyType = "PUBLIC KEY";
constexpr std::string_view kPrivateKeyType = "PRIVATE KEY";

using DigestContext = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;
using Pkcs8 = std::unique_ptr<PKCS8_PRIV_KEY_INFO, decltype(&PKCS8_PRIV_KEY_INFO_free)>;
using BioPtr = std::unique_ptr<BIO, decltype(&BIO_free)>;

// Wraps a raw key so that EVP_PKEY_free runs when the last owner lets go; a null pointer gives an
// empty Key.
Key Own(EVP_PKEY* key) { return Key(key, EVP_PKEY_free); }

const unsigned char* Bytes(std::string_view text) { return reinterpret_cast<const unsigned char*>(text.data()); }

const char* TypeName(const Key& key) {
  const char* name = EVP_PKEY_get0_type_name(key.get());
  return name != nullptr ? name : "unknown";
}

// An empty Key is not Ed25519, so the callers below refuse it before handing it to any signing or
// verifying call.
bool IsEd25519(const Key& key) { return key && EVP_PKEY_get_base_id(key.get()) == EVP_PKEY_ED25519; }

// What a PEM block of another label holds, for the error that refuses it.
std::string Describe(std::string_view label) {
  // The ENCRYPTED test comes first because "ENCRYPTED PRIVATE KEY" also holds "PRIVATE KEY"; a
  // label such as "RSA PUBLIC KEY" reaches the public-key case and is named in the text.
  if (label.find("ENCRYPTED") != std::string_view::npos) return "an encrypted private key";
  if (label.find("PRIVATE KEY") != std::string_view::npos) return "a private key";
  if (label.find("CERTIFICATE") != std::string_view::npos) return "a certificate";
  if (label.find("PUBLIC KEY") != std::string_view::npos) return Sprintf("a public key of another kind (%s)", label);
  return Sprintf("a %s block", label);
}

// The one block of `text` with the label `type`: nothing but blanks may follow it.
Result<PemBlock> OneBlock(std::string_view text, std::string_view type, std::string_view wanted) {
  Result<PemBlock> block = DecodeFirstBlock(text);
  // The reader's own error is replaced, so every failure reads as a statement of what the text
  // holds.
  if (!block.ok()) return Errorf("holds no PEM block");
  if (block->type != type) return Errorf("holds %s, not %s", Describe(block->type), wanted);
  // Header lines such as Proc-Type and DEK-Info are what mark a traditionally encrypted block, so
  // any header at all is refused.
  if (!block->headers.empty()) return Errorf("holds an encrypted block; %s is never encrypted", wanted);
  if (block->followed) return Errorf("holds more than one PEM block");
  return block;
}

// The text of PEM output that `write` puts into a memory buffer.
template <class Write>
Result<std::string> PemText(Write write) {
  BioPtr bio(BIO_new(BIO_s_mem()), BIO_free);
  if (!bio || write(bio.get()) != 1) {
    ERR_clear_error();
    return Errorf("cannot write the key as PEM");
  }
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio.get(), &data);
  std::string text(data, static_cast<std::size_t>(size));
  // The buffer may hold a private key, so it is wiped once copied; the returned string is the
  // caller's to keep.
  OPENSSL_cleanse(data, static_cast<std::size_t>(size));
  return text;
}

}  // namespace

Result<Key> ReadEd25519PublicKey(std::string_view pem) {
  Result<PemBlock> block = OneBlock(pem, kPublicKeyType, "an Ed25519 public key (BEGIN PUBLIC KEY)");
  if (!block.ok()) return block.error();
  const std::string& der = block->bytes;
  const unsigned char* cursor = Bytes(der);
  // The cursor must end at the last byte: DER with anything after the key is refused as not
  // decoding.
  Key key = Own(d2i_PUBKEY(nullptr, &cursor, static_cast<long>(der.size())));
  ERR_clear_error();
  if (!key || cursor != Bytes(der) + der.size()) return Errorf("holds a public key block that does not decode");
  if (!IsEd25519(key)) {
    return Errorf("holds a %s public key, not an Ed25519 one", TypeName(key));
  }
  return key;
}

Result<Key> ReadEd25519PrivateKey(std::string_view pem) {
  Result<PemBlock> block = OneBlock(pem, kPrivateKeyType, "an Ed25519 private key (BEGIN PRIVATE KEY)");
  if (!block.ok()) return block.error();
  const std::string& der = block->bytes;
  const unsigned char* cursor = Bytes(der);
  Pkcs8 info(d2i_PKCS8_PRIV_KEY_INFO(nullptr, &cursor, static_cast<long>(der.size())), PKCS8_PRIV_KEY_INFO_free);
  // The PKCS #8 wrapper is freed by `info` when this function returns; only the key it yields is
  // kept.
  Key key = info && cursor == Bytes(der) + der.size() ? Own(EVP_PKCS82PKEY(info.get())) : nullptr;
  ERR_clear_error();
  if (!key) return Errorf("holds a private key block that does not decode");
  if (!IsEd25519(key)) {
    return Errorf("holds a %s private key, not an Ed25519 one", TypeName(key));
  }
  return key;
}

Result<Ed25519KeyPair> GenerateEd25519() {
  // No library context and no property query are given, so the default provider and its random
  // source make the key.
  Key key = Own(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
  if (!key) {
    ERR_clear_error();
    return Errorf("cannot make an Ed25519 key");
  }
  Result<std::string> privateKey = PemText([&](BIO* bio) {
    // No cipher and no pass phrase, so the private key is written unencrypted as a "PRIVATE KEY"
    // block, the form ReadEd25519PrivateKey reads back.
    return PEM_write_bio_PrivateKey(bio, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  });
  if (!privateKey.ok()) return privateKey.error();
  Result<std::string> publicKey = Ed25519PublicKeyText(key);
  if (!publicKey.ok()) return publicKey.error();
  return Ed25519KeyPair{std::move(*privateKey), std::move(*publicKey)};
}

Result<std::string> Ed25519PublicKeyText(const Key& key) {
  if (!IsEd25519(key)) return Errorf("not an Ed25519 key");
  return PemText([&](BIO* bio) { return PEM_write_bio_PUBKEY(bio, key.get()); });
}

Result<std::string> SignEd25519(const Key& key, std::string_view message) {
  if (!IsEd25519(key)) return Errorf("not an Ed25519 key");
  DigestContext context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // The signature goes into a buffer of exactly 64 bytes; any other size reported after signing is
  // treated as failure.
  std::string signature(kEd25519SignatureSize, '\0');
  std::size_t size = signature.size();
  // Ed25519 signs the message itself: no digest is named, and the whole message goes at once.
  if (!context || EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
      EVP_DigestSign(context.get(), reinterpret_cast<unsigned char*>(signature.data()), &size, Bytes(message),
                     message.size()) != 1 ||
      size != kEd25519SignatureSize) {
    ERR_clear_error();
    return Errorf("cannot sign with the key");
  }
  return signature;
}

bool VerifyEd25519(const Key& key, std::string_view message, std::string_view signature) {
  // Checked before any allocation: a wrong or empty key, or a signature of any length but 64, is
  // simply invalid, never an error.
  if (!IsEd25519(key) || signature.size() != kEd25519SignatureSize) return false;
  DigestContext context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  const bool valid = context && EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, key.get()) == 1 &&
                     EVP_DigestVerify(context.get(), Bytes(signature), signature.size(), Bytes(message),
                                      message.size()) == 1;
  ERR_clear_error();
  return valid;
}

Result<std::string> DecodeSignatureText(std::string_view text) {
  // Only one trailing line feed is dropped: "x\n\n" keeps a line feed and fails the next test, as
  // does a text ending in "\r\n".
  if (text.ends_with('\n')) text.remove_suffix(1);
  if (text.empty()) return Errorf("is empty");
  if (text.find_first_of("\r\n") != std::string_view::npos) {
    return Errorf("holds more than one line; the signature is one line of Base64 (openssl base64 -A)");
  }
  // 64 bytes make 88 Base64 characters: 21 full groups of three bytes plus one leftover byte,
  // which is padded, so a valid text ends in "==".
  Result<std::string> signature = Base64Decode(text);
  if (!signature.ok()) return Errorf("is not Base64: %v", signature.error());
  if (signature->size() != kEd25519SignatureSize) {
    return Errorf("holds %d bytes, not the %d of an Ed25519 signature", signature->size(), kEd25519SignatureSize);
  }
  return signature;
}

// The output is exactly what DecodeSignatureText accepts: one line of Base64 and one line feed.
std::string EncodeSignatureText(std::string_view signature) { return Base64Encode(signature) + "\n"; }

}  // namespace kestrane::crypto
