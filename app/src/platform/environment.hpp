// The process environment behind a function, so tests can pass their own
// table instead of changing the process's variables.
//
// Thread safety: process_env's lookup reads the environment; call it where
// nothing changes the environment at the same time.
#pragma once

#include <functional>
#include <optional>
#include <string>

namespace tavo::platform {

// Reads an environment variable: its value, or nothing when it is unset.
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;
EnvLookup process_env();

}  // namespace tavo::platform
