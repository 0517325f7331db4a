// Arbitrary bytes as "trusted.json": the parser must never crash, and
// whatever it accepts must survive a write and a second read unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "tavo/trust_store.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const auto parsed = tavo::parse_trusted_json(bytes);
  if (!parsed) return 0;
  const auto again = tavo::parse_trusted_json(tavo::format_trusted_json(*parsed));
  if (!again || *again != *parsed) std::abort();
  return 0;
}
