// How this build names its platform: to other devices, and in the words the
// window uses where the desktop differs from one system to another.
#pragma once

#include <cstdint>
#include <string>

namespace tavo::platform {

// The `platform` of this PC's hello and pair_accept.
inline constexpr char kPlatformName[] = "linux";

// What the Devices page calls a device whose platform is kPlatformName, and
// how the help text names this kind of computer.
inline constexpr char kPlatformLabel[] = "Linux PC";

// Where received files go unless the user picks another folder, as the help
// text writes it.
inline constexpr char kDefaultSaveFolderText[] = "~/Downloads/Tavo";

// Where a person joins a Wi-Fi network on this desktop.
inline constexpr char kNetworkMenuPlace[] = "the tray";

// The mDNS port the firewall must let through for devices to find this PC.
inline constexpr std::uint16_t kMdnsPort = 5353;

// What to do so phones can reach this PC through its firewall, listening on
// `port`.
inline std::string firewall_advice(std::uint16_t port) {
  const std::string tcp = std::to_string(port) + "/tcp";
  return "If this PC runs a firewall, let Tavo through or phones can’t connect: TCP port " +
         std::to_string(port) + " and mDNS (UDP port " + std::to_string(kMdnsPort) +
         "). With ufw: “sudo ufw allow " + tcp + "” and “sudo ufw allow " +
         std::to_string(kMdnsPort) + "/udp”. With firewalld: “sudo firewall-cmd --permanent --add-port=" +
         tcp + " --add-service=mdns” and “sudo firewall-cmd --reload”.";
}

// The same advice for a network joined for the first time (a hotspot), which
// the firewall may put in a stricter zone.
inline std::string new_network_advice(std::uint16_t port) {
  return "If this PC’s firewall treats the hotspot as a public network, let TCP port " +
         std::to_string(port) + " and mDNS (UDP port " + std::to_string(kMdnsPort) + ") through there too.";
}

}  // namespace tavo::platform
