// This machine's IPv4 addresses as other devices on the network may reach it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tavo {

// Dotted-decimal texts without loopback (127/8), link-local (169.254/16) or
// IPv6, sorted by bytes and without duplicates; empty when enumeration fails.
std::vector<std::string> local_ipv4_addresses();

// The filtering and ordering above, for addresses in host byte order.
std::vector<std::string> usable_ipv4_addresses(const std::vector<std::uint32_t>& addresses);

}  // namespace tavo
