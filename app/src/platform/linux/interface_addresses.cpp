/*
 * Lists the host's IPv4 addresses from a getifaddrs snapshot and watches a route netlink socket
 * for changes to them. The two halves share no state: drain() reduces the kernel's messages to a
 * yes or no, and a caller that gets true takes a fresh list to learn what changed. An AddressWatch
 * owns its descriptor, and -1 marks one that has been moved from.
 */
#include "platform/linux/interface_addresses.hpp"

#include <arpa/inet.h>
#include <errno.h>
#include <ifaddrs.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <string_view>
#include <utility>

namespace tavo::platform {

namespace {

// An address with a label ("eth0:1") belongs to the device before the colon.
unsigned index_of(const char* name) {
  // The full name goes first. Without a colon, find() gives npos, so the second lookup repeats the
  // same name and 0 stays 0.
  if (unsigned i = if_nametoindex(name); i != 0) return i;
  const std::string_view label(name);
  return if_nametoindex(std::string(label.substr(0, label.find(':'))).c_str());
}

}  // namespace

std::vector<InterfaceAddress> up_ipv4_addresses() {
  std::vector<InterfaceAddress> out;
  ifaddrs* all = nullptr;
  if (getifaddrs(&all) != 0) return out;
  for (const ifaddrs* i = all; i != nullptr; i = i->ifa_next) {
    if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET) continue;
    if ((i->ifa_flags & IFF_UP) == 0 || (i->ifa_flags & IFF_LOOPBACK) != 0) continue;
    const in_addr_t a = reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr;
    if ((ntohl(a) >> 24) == 127) continue;
    out.push_back({index_of(i->ifa_name), a});
  }
  freeifaddrs(all);
  // unique() only removes neighbours that are equal, so the sort has to come first.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

std::string to_text(const InterfaceAddress& a) {
  std::array<char, INET_ADDRSTRLEN> buf{};
  in_addr in{};
  in.s_addr = a.address;
  return inet_ntop(AF_INET, &in, buf.data(), buf.size()) != nullptr ? buf.data() : "";
}

std::optional<AddressWatch> AddressWatch::open() {
  const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (fd < 0) return std::nullopt;
  sockaddr_nl local{};
  local.nl_family = AF_NETLINK;
  // Links too: an interface going down or up changes which addresses count.
  local.nl_groups = RTMGRP_IPV4_IFADDR | RTMGRP_LINK;
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
    ::close(fd);
    return std::nullopt;
  }
  return AddressWatch(fd);
}

AddressWatch::AddressWatch(AddressWatch&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

AddressWatch& AddressWatch::operator=(AddressWatch&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

AddressWatch::~AddressWatch() {
  if (fd_ >= 0) ::close(fd_);
}

bool AddressWatch::drain() {
  bool changed = false;
  // Aligned because the bytes are read in place as nlmsghdr.
  alignas(nlmsghdr) std::array<char, 8192> buf;
  for (;;) {
    sockaddr_nl from{};
    socklen_t from_len = sizeof from;
    const ssize_t n = ::recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &from_len);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == ENOBUFS) {
        changed = true;  // notices were lost
        // Reading the error clears it, so the loop goes on to the messages still queued.
        continue;
      }
      return changed;  // EAGAIN: all read
    }
    if (n == 0) return changed;
    if (from.nl_pid != 0) continue;  // only the kernel's word counts
    auto len = static_cast<unsigned>(n);
    // One datagram may carry several messages; NLMSG_NEXT also lowers len, which ends the walk.
    for (auto* h = reinterpret_cast<const nlmsghdr*>(buf.data()); NLMSG_OK(h, len); h = NLMSG_NEXT(h, len)) {
      switch (h->nlmsg_type) {
        case RTM_NEWADDR:
        case RTM_DELADDR:
        case RTM_NEWLINK:
        case RTM_DELLINK: changed = true; break;
        default: break;
      }
    }
  }
}

}  // namespace tavo::platform
