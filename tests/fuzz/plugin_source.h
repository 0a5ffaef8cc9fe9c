// The bytes of a fuzz input as a peer's stream: handed out in pieces of a size the input picks,
// so that reads end at every place a socket or pipe may end them.
#pragma once

#include <algorithm>
#include <cstring>
#include <string_view>

#include "common/plugin/stream.h"

namespace kestrane::fuzz {

class PieceSource final : public plugin::ByteSource {
 public:
  PieceSource(std::string_view bytes, std::size_t piece) : bytes_(bytes), piece_(std::max<std::size_t>(piece, 1)) {}

  Result<std::size_t> Read(char* buffer, std::size_t size) override {
    const std::size_t count = std::min({size, piece_, bytes_.size()});
    std::memcpy(buffer, bytes_.data(), count);
    bytes_.remove_prefix(count);
    return count;
  }

 private:
  std::string_view bytes_;
  std::size_t piece_;
};

}  // namespace kestrane::fuzz
