#include "platform/environment.hpp"

#include <cstdlib>

namespace tavo::platform {

EnvLookup process_env() {
  return [](const char* name) -> std::optional<std::string> {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  };
}

}  // namespace tavo::platform
