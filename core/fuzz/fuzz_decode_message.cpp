// Decodes arbitrary bytes. Whatever decodes must encode again (unless it is
// an unknown kind or grows past the frame limit) and decode to the same
// message.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "tavo/protocol.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto first = tavo::decode_message(std::span<const std::uint8_t>(data, size));
  if (!first) return 0;
  auto encoded = tavo::encode_message(first->message);
  if (!encoded) {
    const auto& e = encoded.error();
    const bool unknown = std::holds_alternative<tavo::Unrecognised>(first->message);
    const bool too_large = e.kind == tavo::ProtocolError::Kind::FrameTooLarge;
    if (!unknown && !too_large) std::abort();
    return 0;
  }
  auto second = tavo::decode_message(*encoded);
  if (!second || !(second->message == first->message)) std::abort();
  return 0;
}
