// Ed25519 keys in standard PEM and signatures over whole messages, as `openssl genpkey
// -algorithm ed25519`, `openssl pkey -pubout` and `openssl pkeyutl -sign -rawin` make them, and
// the one-line Base64 text that carries a signature in a file.
//
//   Result<Key> key = ReadEd25519PublicKey(pemText);   // "BEGIN PUBLIC KEY"
//   if (key.ok() && VerifyEd25519(*key, message, signature)) ...
//
// Nothing here logs, and no error text repeats a key's content.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "common/crypto/crypto.h"
#include "common/errors/error.h"

namespace kestrane::crypto {

// The size of an Ed25519 signature in bytes.
inline constexpr std::size_t kEd25519SignatureSize = 64;

// The Ed25519 public key of a PEM text holding one SubjectPublicKeyInfo block ("BEGIN PUBLIC
// KEY") and nothing else but blanks. A private key, a certificate, a key of another algorithm
// or anything else is an error that says which it is.
Result<Key> ReadEd25519PublicKey(std::string_view pem);

// The Ed25519 private key of a PEM text holding one unencrypted PKCS #8 block ("BEGIN PRIVATE
// KEY") and nothing else but blanks. Never asks for a pass phrase.
Result<Key> ReadEd25519PrivateKey(std::string_view pem);

// A fresh key pair from the system's secure random source, as PEM texts: the private key as
// PKCS #8, the public key as SubjectPublicKeyInfo.
struct Ed25519KeyPair {
  std::string privateKey;
  std::string publicKey;
};
Result<Ed25519KeyPair> GenerateEd25519();

// The public half of a private key as a PEM text ("BEGIN PUBLIC KEY").
Result<std::string> Ed25519PublicKeyText(const Key& key);

// The 64-byte signature of `message` under the private `key`.
Result<std::string> SignEd25519(const Key& key, std::string_view message);

// Whether `signature` (64 bytes) is a valid signature of `message` under the public `key`.
// Any other key or signature size is no.
bool VerifyEd25519(const Key& key, std::string_view message, std::string_view signature);

// The signature carried by a signature file: standard Base64 of the 64 bytes on one line, with
// one trailing line feed allowed. An empty text, another line, characters outside Base64 or a
// length other than 64 bytes is an error that says which.
Result<std::string> DecodeSignatureText(std::string_view text);

// The text of a signature file for `signature`: its Base64 and a line feed.
std::string EncodeSignatureText(std::string_view signature);

}  // namespace kestrane::crypto
