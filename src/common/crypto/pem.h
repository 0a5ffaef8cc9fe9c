// PEM blocks and the traditional OpenSSL encryption of their content (the Proc-Type and
// DEK-Info headers), which the private key text uses.
#pragma once

#include <string>
#include <string_view>

#include "common/errors/error.h"

namespace kestrane::crypto {

// The first PEM block of a text.
struct PemBlock {
  std::string type;     // the label of the BEGIN line, such as "RSA PRIVATE KEY"
  std::string headers;  // the RFC 1421 header lines, empty when there are none
  std::string bytes;    // the decoded content
  bool followed = false;  // more than blanks follows the END line
};

// The first block of `text`; an error when there is none or it does not decode.
Result<PemBlock> DecodeFirstBlock(std::string_view text);

// One PEM block of `type` holding `bytes`, with `headers` (complete lines) when not empty.
Result<std::string> EncodeBlock(std::string_view type, std::string_view headers, std::string_view bytes);

// `content` encrypted under `passPhrase` with AES-256-CBC, as the headers and bytes of a block.
struct Encrypted {
  std::string headers;
  std::string bytes;
};
Result<Encrypted> EncryptTraditional(std::string_view content, std::string_view passPhrase);

// The content of an encrypted block; an error when the block is not encrypted, names an
// unknown cipher, or the pass phrase does not open it.
Result<std::string> DecryptTraditional(const PemBlock& block, std::string_view passPhrase);

}  // namespace kestrane::crypto
