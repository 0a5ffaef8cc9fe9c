/*
 * Reads and writes single PEM blocks with OpenSSL's generic PEM functions, and applies the
 * traditional Proc-Type/DEK-Info encryption to a block's content. EncryptTraditional returns
 * headers and bytes that EncodeBlock turns into text. DecodeFirstBlock splits a text back into a
 * PemBlock, and DecryptTraditional reads the cipher and IV from its headers to open its bytes.
 * Derived keys and decoded content are wiped as soon as they are no longer needed.
 */
#include "common/crypto/pem.h"

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <memory>

namespace kestrane::crypto {
namespace {

using BioPtr = std::unique_ptr<BIO, decltype(&BIO_free)>;
using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

// AES-256-CBC works on 16-byte blocks and takes a 16-byte IV.
constexpr std::size_t kIvSize = 16;
constexpr std::size_t kSaltSize = 8;  // the derivation salts with the IV's first 8 bytes

// Key material that is wiped when it goes out of scope.
struct Secret {
  std::string bytes;
  explicit Secret(std::size_t size) : bytes(size, '\0') {}
  // Wiping in the destructor clears the key on every return path, failures included.
  ~Secret() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
  unsigned char* data() { return reinterpret_cast<unsigned char*>(bytes.data()); }
};

std::string Hex(const unsigned char* bytes, std::size_t size) {
  // Uppercase hex, two digits a byte: 0x3A becomes "3A", so a 16-byte IV fills 32 characters of
  // DEK-Info.
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (std::size_t i = 0; i < size; ++i) {
    out += kHex[bytes[i] >> 4];
    out += kHex[bytes[i] & 0x0f];
  }
  return out;
}

const unsigned char* Bytes(std::string_view text) { return reinterpret_cast<const unsigned char*>(text.data()); }

// Hands the pass phrase to OpenSSL's header decryption.
int PassPhraseCallback(char* buffer, int size, int, void* userData) {
  const auto* passPhrase = static_cast<const std::string_view*>(userData);
  // At most `size` bytes are copied and no terminator is added; OpenSSL takes the returned count
  // as the length, and a longer pass phrase is cut to the buffer.
  const int length = static_cast<int>(std::min<std::size_t>(passPhrase->size(), static_cast<std::size_t>(size)));
  std::memcpy(buffer, passPhrase->data(), static_cast<std::size_t>(length));
  return length;
}

bool OnlyBlanks(std::string_view text) {
  // An empty text counts as all blanks, so a block that ends the text is not marked as followed.
  return std::all_of(text.begin(), text.end(), [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; });
}

}  // namespace

Result<PemBlock> DecodeFirstBlock(std::string_view text) {
  BioPtr bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())), BIO_free);
  if (!bio) return Errorf("cannot allocate a buffer");
  char* name = nullptr;
  char* headers = nullptr;
  unsigned char* data = nullptr;
  long length = 0;
  // On success OpenSSL allocates the label, headers and decoded content; they are copied and freed
  // below, the content cleared first since it may be key material.
  const int read = PEM_read_bio(bio.get(), &name, &headers, &data, &length);
  ERR_clear_error();
  if (read != 1) return Errorf("no PEM block");
  PemBlock block{name, headers, std::string(reinterpret_cast<char*>(data), static_cast<std::size_t>(length)), false};
  OPENSSL_free(name);
  OPENSSL_free(headers);
  OPENSSL_clear_free(data, static_cast<std::size_t>(length));
  char* rest = nullptr;
  // A read-only memory buffer reports only what is still unread, which here is everything after
  // the END line.
  const long restLength = BIO_get_mem_data(bio.get(), &rest);
  block.followed = restLength > 0 && !OnlyBlanks(std::string_view(rest, static_cast<std::size_t>(restLength)));
  return block;
}

Result<std::string> EncodeBlock(std::string_view type, std::string_view headers, std::string_view bytes) {
  BioPtr bio(BIO_new(BIO_s_mem()), BIO_free);
  const std::string typeText(type), headerText(headers);
  // PEM_write_bio returns the number of bytes written, so zero or less means failure.
  if (!bio || PEM_write_bio(bio.get(), typeText.c_str(), headerText.c_str(), Bytes(bytes),
                            static_cast<long>(bytes.size())) <= 0) {
    ERR_clear_error();
    return Errorf("cannot write the PEM block");
  }
  char* out = nullptr;
  const long size = BIO_get_mem_data(bio.get(), &out);
  return std::string(out, static_cast<std::size_t>(size));
}

Result<Encrypted> EncryptTraditional(std::string_view content, std::string_view passPhrase) {
  const EVP_CIPHER* cipher = EVP_aes_256_cbc();
  unsigned char iv[kIvSize];
  if (RAND_bytes(iv, sizeof iv) != 1) {
    ERR_clear_error();
    return Errorf("cannot read the random source");
  }
  // The cipher's key length, 32 bytes for AES-256.
  Secret key(static_cast<std::size_t>(EVP_CIPHER_get_key_length(cipher)));
  // With the IV as salt, the derivation uses only its first 8 bytes and one MD5 round. It produces
  // no IV, since the random IV itself is used.
  if (EVP_BytesToKey(cipher, EVP_md5(), iv, Bytes(passPhrase), static_cast<int>(passPhrase.size()), 1, key.data(),
                     nullptr) <= 0) {
    ERR_clear_error();
    return Errorf("cannot derive the key");
  }
  CipherContext context(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  // CBC padding adds 1 to 16 bytes, so 16 spare bytes always suffice: 32 bytes of content become
  // 48.
  std::string out(content.size() + kIvSize, '\0');
  int written = 0, last = 0;
  auto* target = reinterpret_cast<unsigned char*>(out.data());
  if (!context || EVP_EncryptInit_ex(context.get(), cipher, nullptr, key.data(), iv) != 1 ||
      EVP_EncryptUpdate(context.get(), target, &written, Bytes(content), static_cast<int>(content.size())) != 1 ||
      EVP_EncryptFinal_ex(context.get(), target + written, &last) != 1) {
    ERR_clear_error();
    return Errorf("cannot encrypt with AES-256-CBC");
  }
  out.resize(static_cast<std::size_t>(written + last));
  static_assert(kSaltSize <= kIvSize);
  return Encrypted{"Proc-Type: 4,ENCRYPTED\nDEK-Info: AES-256-CBC," + Hex(iv, kIvSize) + "\n", std::move(out)};
}

Result<std::string> DecryptTraditional(const PemBlock& block, std::string_view passPhrase) {
  EVP_CIPHER_INFO info{};
  // Copied because PEM_get_EVP_CIPHER_INFO parses a writable buffer, and the block is const.
  std::string headers = block.headers;
  // Without a DEK-Info header no cipher is set, and the block is reported as not encrypted.
  if (PEM_get_EVP_CIPHER_INFO(headers.data(), &info) != 1 || info.cipher == nullptr) {
    ERR_clear_error();
    return Errorf("the PEM block is not encrypted");
  }
  std::string content = block.bytes;
  long length = static_cast<long>(content.size());
  // Decrypts the copy in place and shrinks `length` to the plain text, so the block's own bytes
  // are never altered.
  const int opened = PEM_do_header(&info, reinterpret_cast<unsigned char*>(content.data()), &length,
                                   PassPhraseCallback, &passPhrase);
  ERR_clear_error();
  if (opened != 1) {
    OPENSSL_cleanse(content.data(), content.size());
    return Errorf("the pass phrase does not open the PEM block");
  }
  content.resize(static_cast<std::size_t>(length));
  return content;
}

}  // namespace kestrane::crypto
