// The version this build announces in hello and pair_accept.
#pragma once

namespace tavo {

inline constexpr char kAppVersion[] = "1.0.1";

}  // namespace tavo
