// The application version both tools announce in their hello, kept in one
// place until the core exposes its own.
#pragma once

namespace tavo::tools {

inline constexpr const char kAppVersion[] = "1.0.1";

}  // namespace tavo::tools
