// Arbitrary bytes as "settings.json": the parser must never crash, and
// whatever it accepts must be written back and read again unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "settings/json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  tavo::app::Settings defaults;
  defaults.save_dir = "/home/ana/Downloads/Tavo";
  const auto parsed = tavo::app::parse_settings_json(bytes, defaults);
  if (!parsed) return 0;
  for (const auto& [id, pref] : parsed->device_prefs) {
    if (pref.is_default()) std::abort();  // such entries are never kept
  }
  const auto written = tavo::app::format_settings_json(*parsed);
  if (!written) std::abort();
  const auto again = tavo::app::parse_settings_json(*written, tavo::app::Settings{});
  if (!again || *again != *parsed) std::abort();
  return 0;
}
