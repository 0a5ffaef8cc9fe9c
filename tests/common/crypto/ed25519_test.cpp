// Ed25519 keys and signatures against the openssl command line, which package authors' build
// pipelines use to make them: each side checks what the other made.
#include "common/crypto/ed25519.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/crypto/base64.h"
#include "tests/support/check_error.h"
#include "tests/support/scoped_temp_dir.h"
#include "tests/support/shell.h"
#include "tests/support/test_files.h"

namespace kestrane::crypto {
namespace {

using ::testing::HasSubstr;
using testing::ReadFile;
using testing::Shell;
using testing::WriteFile;

class Ed25519Test : public ::testing::Test {
 protected:
  // Runs a shell command in the test's folder that must succeed.
  std::string Run(const std::string& command) {
    testing::ShellOutput result = Shell("(cd '" + dir_.Path().string() + "' && " + command + ") 2>&1");
    EXPECT_EQ(result.status, 0) << command << ": " << result.out;
    return result.out;
  }

  testing::ScopedTempDir dir_;
};

TEST_F(Ed25519Test, KeysAndSignaturesOfTheCommandLineWorkHereAndTheOtherWayRound) {
  Run("openssl genpkey -algorithm ed25519 -out author.key && openssl pkey -in author.key -pubout -out author.pub");
  const std::string manifest = "{\"name\": \"monitor\",\n \"operations\": []}\n";
  WriteFile(dir_ / "manifest.json", manifest);
  Run("openssl pkeyutl -sign -rawin -inkey author.key -in manifest.json -out sig.bin && "
      "openssl base64 -A -in sig.bin > manifest.json.sig");

  Result<Key> publicKey = ReadEd25519PublicKey(ReadFile(dir_ / "author.pub"));
  ASSERT_TRUE(publicKey.ok()) << publicKey.error().Text();
  Result<std::string> signature = DecodeSignatureText(ReadFile(dir_ / "manifest.json.sig"));
  ASSERT_TRUE(signature.ok()) << signature.error().Text();
  EXPECT_TRUE(VerifyEd25519(*publicKey, manifest, *signature));
  EXPECT_FALSE(VerifyEd25519(*publicKey, manifest + " ", *signature));

  // Signed here with the command line's key, checked by the command line.
  Result<Key> privateKey = ReadEd25519PrivateKey(ReadFile(dir_ / "author.key"));
  ASSERT_TRUE(privateKey.ok()) << privateKey.error().Text();
  Result<std::string> ours = SignEd25519(*privateKey, manifest);
  ASSERT_TRUE(ours.ok());
  WriteFile(dir_ / "ours.sig", EncodeSignatureText(*ours));
  Run("base64 -d ours.sig > ours.bin");
  EXPECT_THAT(Run("openssl pkeyutl -verify -rawin -pubin -inkey author.pub -in manifest.json -sigfile ours.bin"),
              HasSubstr("Signature Verified Successfully"));
  // Ed25519 signatures are deterministic: both sides made the same bytes.
  EXPECT_EQ(*ours, *signature);
}

TEST_F(Ed25519Test, GeneratedKeysAreTheCommandLinesFormats) {
  Result<Ed25519KeyPair> pair = GenerateEd25519();
  ASSERT_TRUE(pair.ok());
  EXPECT_THAT(pair->privateKey, ::testing::StartsWith("-----BEGIN PRIVATE KEY-----\n"));
  EXPECT_THAT(pair->publicKey, ::testing::StartsWith("-----BEGIN PUBLIC KEY-----\n"));
  WriteFile(dir_ / "new.key", pair->privateKey);
  // The command line derives the same public key from the private one.
  EXPECT_EQ(Run("openssl pkey -in new.key -pubout"), pair->publicKey);
  Result<Key> privateKey = ReadEd25519PrivateKey(pair->privateKey);
  Result<Key> publicKey = ReadEd25519PublicKey(pair->publicKey);
  ASSERT_TRUE(privateKey.ok() && publicKey.ok());
  Result<std::string> signature = SignEd25519(*privateKey, "");
  ASSERT_TRUE(signature.ok());
  EXPECT_TRUE(VerifyEd25519(*publicKey, "", *signature));
  EXPECT_EQ(*Ed25519PublicKeyText(*privateKey), pair->publicKey);
  // Another key does not verify it.
  Result<Key> other = ReadEd25519PublicKey(GenerateEd25519()->publicKey);
  EXPECT_FALSE(VerifyEd25519(*other, "", *signature));
}

TEST_F(Ed25519Test, KeyTextsThatAreNoEd25519PublicKeyAreRefusedWithWhatTheyHold) {
  Run("openssl genpkey -algorithm ed25519 -out ed.key && openssl pkey -in ed.key -pubout -out ed.pub && "
      "openssl genpkey -algorithm rsa -pkeyopt rsa_keygen_bits:1024 -out rsa.key && "
      "openssl pkey -in rsa.key -pubout -out rsa.pub && "
      "openssl req -x509 -key ed.key -subj /CN=author -days 1 -out ed.crt && "
      "openssl pkey -in ed.key -aes256 -passout pass:x -out ed-encrypted.key");
  const std::string pub = ReadFile(dir_ / "ed.pub");
  const struct {
    std::string text;
    std::string error;
  } cases[] = {
      {ReadFile(dir_ / "ed.key"), "holds a private key, not an Ed25519 public key (BEGIN PUBLIC KEY)"},
      {ReadFile(dir_ / "rsa.pub"), "holds a RSA public key, not an Ed25519 one"},
      {ReadFile(dir_ / "ed.crt"), "holds a certificate, not an Ed25519 public key"},
      {"garbage\n", "holds no PEM block"},
      {"", "holds no PEM block"},
      {pub + pub, "holds more than one PEM block"},
      {"-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n", "holds a public key block that does not decode"},
  };
  for (const auto& c : cases) {
    Result<Key> key = ReadEd25519PublicKey(c.text);
    ASSERT_FALSE(key.ok()) << c.error;
    EXPECT_THAT(key.error().Text(), HasSubstr(c.error));
    EXPECT_EQ(key.error().Text().find("MC"), std::string::npos) << "no key content in " << key.error().Text();
  }
  EXPECT_TRUE(ReadEd25519PublicKey(pub + "\n\n").ok());
  EXPECT_THAT(ReadEd25519PrivateKey(ReadFile(dir_ / "ed-encrypted.key")).error().Text(),
              HasSubstr("holds an encrypted private key, not an Ed25519 private key"));
  EXPECT_THAT(ReadEd25519PrivateKey(ReadFile(dir_ / "rsa.key")).error().Text(),
              HasSubstr("holds a RSA private key, not an Ed25519 one"));
  EXPECT_THAT(ReadEd25519PrivateKey(pub).error().Text(), HasSubstr("holds a public key"));
}

TEST_F(Ed25519Test, SignatureTextsAreOneLineOfBase64Of64Bytes) {
  const std::string signature(64, '\x5a');
  const std::string line = Base64Encode(signature);
  EXPECT_EQ(*DecodeSignatureText(line), signature);
  EXPECT_EQ(*DecodeSignatureText(line + "\n"), signature);
  EXPECT_EQ(EncodeSignatureText(signature), line + "\n");
  const struct {
    std::string text;
    std::string error;
  } cases[] = {
      {"", "is empty"},
      {"\n", "is empty"},
      {line + "\n\n", "holds more than one line"},
      {line.substr(0, 60) + "\n" + line.substr(60), "holds more than one line"},
      {line + "\r\n", "holds more than one line"},
      {"not base64 at all!", "is not Base64"},
      {Base64Encode(std::string(63, 'x')), "holds 63 bytes, not the 64 of an Ed25519 signature"},
      {Base64Encode(std::string(65, 'x')), "holds 65 bytes"},
      {std::string(10 << 20, 'A'), "holds 7864320 bytes"},
  };
  for (const auto& c : cases) {
    Result<std::string> decoded = DecodeSignatureText(c.text);
    ASSERT_FALSE(decoded.ok()) << c.error;
    EXPECT_THAT(decoded.error().Text(), HasSubstr(c.error));
  }
}

}  // namespace
}  // namespace kestrane::crypto
