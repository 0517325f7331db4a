/*
 * Walks the system's network interfaces, gathers their IPv4 addresses as numbers in host byte
 * order, and passes them through a filter that drops loopback and link-local ones and returns the
 * rest as distinct dotted text. An empty result also stands for an interface list that could not
 * be read.
 */
#include "tavo/local_addresses.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <algorithm>

namespace tavo {

std::vector<std::string> usable_ipv4_addresses(const std::vector<std::uint32_t>& addresses) {
  std::vector<std::string> out;
  for (const std::uint32_t host : addresses) {
    if ((host >> 24) == 127) continue;     // loopback
    if ((host >> 16) == 0xA9FE) continue;  // 169.254/16, link-local
    in_addr a{htonl(host)};
    char text[INET_ADDRSTRLEN] = {};
    if (::inet_ntop(AF_INET, &a, text, sizeof text) == nullptr) continue;
    out.emplace_back(text);
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

std::vector<std::string> local_ipv4_addresses() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return {};
  std::vector<std::uint32_t> found;
  for (const ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
    if (it->ifa_addr == nullptr || it->ifa_addr->sa_family != AF_INET) continue;
    found.push_back(ntohl(reinterpret_cast<const sockaddr_in*>(it->ifa_addr)->sin_addr.s_addr));
  }
  ::freeifaddrs(list);
  return usable_ipv4_addresses(found);
}

}  // namespace tavo
