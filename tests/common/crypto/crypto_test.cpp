// The crypto manager against keys, signatures and cipher texts that the openssl command line
// makes and checks, in the exact formats the agent core and the management service use.
#include "common/crypto/crypto.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "common/crypto/base64.h"
#include "tests/support/check_error.h"
#include "tests/files/support.h"
#include "tests/support/scoped_temp_dir.h"
#include "tests/support/shell.h"

namespace kestrane::crypto {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testing::Shell;

constexpr const char* kPassPhrase = "Tq7#kLw2!bRz9^Hx";



// Runs a shell command in `dir` that must succeed; returns its output.
std::string MustRun(const testing::ScopedTempDir& dir, const std::string& command) {
  testing::ShellOutput result = Shell("(cd '" + dir.Path().string() + "' && " + command + ") 2>/dev/null");
  EXPECT_EQ(result.status, 0) << command;
  return result.out;
}

// The AES key that the traditional PEM encryption derives from the pass phrase and an IV, as
// the openssl command line derives it (MD5, one round, the IV's first 8 bytes as salt).
std::string DeriveKeyHex(const testing::ScopedTempDir& dir, const std::string& ivHex, const std::string& passPhrase) {
  const std::string out = MustRun(dir, "openssl enc -aes-256-cbc -md md5 -pass 'pass:" + passPhrase + "' -S " +
                                           ivHex.substr(0, 16) + " -P");
  const std::size_t at = out.find("key=");
  return at == std::string::npos ? "" : out.substr(at + 4, 64);
}

// A private key text made by the openssl command line alone: a new RSA key as PKCS #8 DER,
// encrypted with AES-256-CBC under the derived key, framed with the RFC 1421 headers.
std::string OpensslPrivateKeyText(const testing::ScopedTempDir& dir, const std::string& algorithm,
                                  const std::string& passPhrase = kPassPhrase) {
  MustRun(dir, "openssl genpkey -algorithm " + algorithm + " -out key.pem && "
               "openssl pkcs8 -topk8 -nocrypt -in key.pem -outform DER -out key.der");
  const std::string iv = MustRun(dir, "openssl rand -hex 16").substr(0, 32);
  const std::string key = DeriveKeyHex(dir, iv, passPhrase);
  const std::string body = MustRun(dir, "openssl enc -aes-256-cbc -K " + key + " -iv " + iv + " -in key.der | base64 -w 64");
  return "-----BEGIN RSA PRIVATE KEY-----\nProc-Type: 4,ENCRYPTED\nDEK-Info: AES-256-CBC," + iv + "\n\n" + body +
         "-----END RSA PRIVATE KEY-----\n";
}

// The PKCS #8 DER content of a private key text, decrypted by the openssl command line.
void OpensslDecryptPrivateKeyText(const testing::ScopedTempDir& dir, const std::string& text,
                                  const std::string& derPath) {
  const std::string dekInfo = "DEK-Info: AES-256-CBC,";
  const std::size_t at = text.find(dekInfo);
  ASSERT_NE(at, std::string::npos) << text;
  const std::string iv = text.substr(at + dekInfo.size(), 32);
  const std::size_t bodyStart = text.find("\n\n") + 2;
  const std::size_t bodyEnd = text.find("-----END");
  testing::WriteFile(dir / "body.b64", text.substr(bodyStart, bodyEnd - bodyStart));
  MustRun(dir, "base64 -d body.b64 | openssl enc -d -aes-256-cbc -K " + DeriveKeyHex(dir, iv, kPassPhrase) +
                   " -iv " + iv + " -out " + derPath);
}

class CryptoTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    keys_ = new testing::ScopedTempDir();
    opensslKey_ = OpensslPrivateKeyText(*keys_, "RSA -pkeyopt rsa_keygen_bits:2048");
    opensslPublicKey_ = MustRun(*keys_, "openssl rsa -in key.pem -RSAPublicKey_out");
  }
  static void TearDownTestSuite() { delete keys_; }

  std::shared_ptr<CryptoMgr> manager_ = NewCryptoMgr(Config{kPassPhrase});
  testing::ScopedTempDir dir_;

  static testing::ScopedTempDir* keys_;  // holds key.pem, the openssl key in its plain form
  static std::string opensslKey_;
  static std::string opensslPublicKey_;
};

testing::ScopedTempDir* CryptoTest::keys_ = nullptr;
std::string CryptoTest::opensslKey_;
std::string CryptoTest::opensslPublicKey_;

TEST_F(CryptoTest, PrivateKeyTextRoundTripsUnderItsPassPhraseOnly) {
  ASSERT_NO_ERROR(manager_->GenerateKeys());
  Result<std::string> text = manager_->EncodePrivateKey();
  ASSERT_TRUE(text.ok()) << text.error().Text();
  EXPECT_THAT(*text, HasSubstr("-----BEGIN RSA PRIVATE KEY-----\nProc-Type: 4,ENCRYPTED\nDEK-Info: AES-256-CBC,"));

  std::shared_ptr<CryptoMgr> same = NewCryptoMgr(Config{kPassPhrase});
  ASSERT_NO_ERROR(same->LoadPrivateKey(*text));
  EXPECT_EQ(*same->EncodePublicKey(), *manager_->EncodePublicKey());

  std::shared_ptr<CryptoMgr> other = NewCryptoMgr(Config{"another pass phrase"});
  EXPECT_EQ(other->LoadPrivateKey(*text).Text(),
            "Failed to load private key, failed to decrypt PEM block containing private key");
}

TEST_F(CryptoTest, ReadsAKeyThatOpensslMadeAndSignsSoThatOpensslVerifies) {
  ASSERT_NO_ERROR(manager_->LoadPrivateKey(opensslKey_));
  Result<std::string> signature = manager_->SignData("", opensslKey_);
  ASSERT_TRUE(signature.ok()) << signature.error().Text();
  testing::WriteFile(dir_ / "empty", "");
  testing::WriteFile(dir_ / "sig", *Base64Decode(*signature));
  testing::WriteFile(dir_ / "pub.pem", opensslPublicKey_);
  MustRun(dir_, "openssl dgst -sha256 -verify pub.pem -signature sig empty");  // fails the test on a mismatch
  // Our own verification agrees, and refuses the signature of other data.
  EXPECT_NO_ERROR(manager_->VerifyDataWithPublicKeyString(*signature, "", opensslPublicKey_));
  EXPECT_EQ(manager_->VerifyDataWithPublicKeyString(*signature, "x", opensslPublicKey_).Text(),
            "crypto/rsa: verification error");
  // Our public key text is what openssl writes for the same key.
  EXPECT_EQ(*manager_->EncodePublicKey(), opensslPublicKey_);
}

TEST_F(CryptoTest, WritesAPrivateKeyTextThatOpensslReads) {
  ASSERT_NO_ERROR(manager_->GenerateKeys());
  Result<std::string> text = manager_->EncodePrivateKey();
  ASSERT_TRUE(text.ok());
  OpensslDecryptPrivateKeyText(dir_, *text, "ours.der");
  MustRun(dir_, "openssl pkcs8 -inform DER -nocrypt -in ours.der -out ours.pem && openssl rsa -check -noout -in ours.pem");
  // The key openssl read signs what our public key verifies.
  testing::WriteFile(dir_ / "data", "payload");
  MustRun(dir_, "openssl dgst -sha256 -sign ours.pem -out sig data");
  EXPECT_NO_ERROR(manager_->VerifyDataWithPublicKeyString(Base64Encode(testing::ReadFile(dir_ / "sig")), "payload",
                                                         *manager_->EncodePublicKey()));
}

TEST_F(CryptoTest, OaepWithSha256InteroperatesWithOpenssl) {
  const std::string oaep =
      " -pkeyopt rsa_padding_mode:oaep -pkeyopt rsa_oaep_md:sha256 -pkeyopt rsa_mgf1_md:sha256";
  Result<std::string> cipher = manager_->Encrypt("secret text", opensslPublicKey_);
  ASSERT_TRUE(cipher.ok()) << cipher.error().Text();
  testing::WriteFile(dir_ / "cipher", *Base64Decode(*cipher));
  EXPECT_EQ(MustRun(dir_, "openssl pkeyutl -decrypt -inkey " + (keys_->Path() / "key.pem").string() + oaep +
                              " -in cipher"),
            "secret text");

  testing::WriteFile(dir_ / "plain", "from openssl");
  testing::WriteFile(dir_ / "pub.pem", opensslPublicKey_);
  MustRun(dir_, "openssl pkeyutl -encrypt -pubin -inkey pub.pem" + oaep + " -in plain -out sealed");
  Result<std::string> plain = manager_->Decrypt(Base64Encode(testing::ReadFile(dir_ / "sealed")), opensslKey_);
  ASSERT_TRUE(plain.ok()) << plain.error().Text();
  EXPECT_EQ(*plain, "from openssl");
}

TEST_F(CryptoTest, CachedKeyEncryptsUpToTheOaepLimit) {
  EXPECT_EQ(manager_->EncryptWithCacheKey("x").error().Text(), "Private key is nil");
  EXPECT_EQ(manager_->DecryptWithCacheKey("eA==").error().Text(), "Private key is nil");
  EXPECT_EQ(manager_->EncodePrivateKey().error().Text(), "Private key is nil");
  EXPECT_EQ(manager_->EncodePublicKey().error().Text(), "Private key is nil");

  ASSERT_NO_ERROR(manager_->GenerateKeys());
  const std::string longest(190, 'a');
  Result<std::string> cipher = manager_->EncryptWithCacheKey(longest);
  ASSERT_TRUE(cipher.ok()) << cipher.error().Text();
  EXPECT_EQ(*manager_->DecryptWithCacheKey(*cipher), longest);
  Result<std::string> tooLong = manager_->EncryptWithCacheKey(longest + "a");
  EXPECT_EQ(tooLong.error().Text(), "crypto/rsa: message too long for RSA key size");
  EXPECT_FALSE(manager_->DecryptWithCacheKey("not base64!").ok());
}

// Private key texts that must be refused, with the text each one gets.
TEST_F(CryptoTest, RefusesPrivateKeyTextsThatAreNotOneEncryptedRsaBlock) {
  const std::string decodeError = "failed to decode PEM block containing private key";
  const std::string decryptError = "failed to decrypt PEM block containing private key";
  const std::string plain = testing::ReadFile(keys_->Path() / "key.pem");  // "PRIVATE KEY", unencrypted
  std::string unencrypted = plain;
  unencrypted.replace(unencrypted.find("BEGIN PRIVATE"), 13, "BEGIN RSA PRIVATE");
  unencrypted.replace(unencrypted.find("END PRIVATE"), 11, "END RSA PRIVATE");
  testing::ScopedTempDir ec;
  const std::string ecKey = OpensslPrivateKeyText(ec, "EC -pkeyopt ec_paramgen_curve:P-256");

  const std::pair<std::string, std::string> cases[] = {
      {"", decodeError},
      {"garbage that is no PEM at all", decodeError},
      {plain, decodeError},                        // another type label
      {opensslKey_ + opensslPublicKey_, decodeError},  // a second block follows
      {unencrypted, decryptError},
      {OpensslPrivateKeyText(dir_, "RSA -pkeyopt rsa_keygen_bits:1024", "wrong pass"), decryptError},
      {ecKey, "x509: failed to parse private key: not an RSA key"},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(manager_->PrivateKeyInstance(text).error().Text(), expected) << text;
    Result<std::string> signature = manager_->SignData("", text);
    EXPECT_EQ(signature.error().Text(), expected);
    EXPECT_EQ(manager_->Decrypt("eA==", text).error().Text(), expected);
  }
  // A failed load keeps the key loaded before.
  ASSERT_NO_ERROR(manager_->LoadPrivateKey(opensslKey_));
  EXPECT_EQ(manager_->LoadPrivateKey("garbage").Text(), "Failed to load private key, " + decodeError);
  EXPECT_EQ(*manager_->EncodePublicKey(), opensslPublicKey_);
  // Trailing line breaks are not a second block.
  EXPECT_TRUE(manager_->PrivateKeyInstance(opensslKey_ + "\n\n").ok());
}

TEST_F(CryptoTest, PublicKeyTextRules) {
  const std::string spki = MustRun(*keys_, "openssl pkey -in key.pem -pubout");  // "PUBLIC KEY"
  EXPECT_TRUE(manager_->PublicKeyInstance(opensslPublicKey_ + "trailing text").ok());
  EXPECT_EQ(manager_->PublicKeyInstance(spki).error().Text(), "failed to decode PEM block containing public key");
  // Followed by text, a block of another label is taken, but its content must be PKCS #1.
  EXPECT_EQ(manager_->PublicKeyInstance(spki + "more").error().Text(), "failed to import public key");
  EXPECT_EQ(manager_->Encrypt("x", "garbage").error().Text(),
            "Invalid public key, failed to decode PEM block containing public key");
  EXPECT_EQ(manager_->VerifyDataWithPublicKeyString("eA==", "", "garbage").Text(),
            "Invalid public key, failed to decode PEM block containing public key");
  EXPECT_EQ(manager_->VerifyDataWithPublicKeyInstance("eA==", "", nullptr).Text(), "Invalid public key");
  Result<Key> key = manager_->PublicKeyInstance(opensslPublicKey_);
  ASSERT_TRUE(key.ok());
  EXPECT_THAT(manager_->VerifyDataWithPublicKeyInstance("@@", "", *key).Text(),
              HasSubstr("Failed to decode signature, illegal base64 data"));
}

TEST_F(CryptoTest, ErrorsNeverRepeatTheKeyOrThePassPhrase) {
  std::string tampered = opensslKey_;
  tampered[tampered.size() / 2] ^= 1;
  for (const std::string& text : {tampered, opensslKey_ + "x" + opensslKey_}) {
    const std::string message = manager_->SignData("", text).error().Text();
    EXPECT_THAT(message, Not(HasSubstr(kPassPhrase)));
    EXPECT_THAT(message, Not(HasSubstr(opensslKey_.substr(100, 40))));
  }
}

}  // namespace
}  // namespace kestrane::crypto
