// How this build names its platform to other devices.
#pragma once

namespace tavo::platform {

// The `platform` of this PC's hello and pair_accept.
inline constexpr char kPlatformName[] = "linux";

}  // namespace tavo::platform
