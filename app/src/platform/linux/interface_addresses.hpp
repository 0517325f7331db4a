// This host's IPv4 interface addresses, and a kernel notice when they
// change. The advertisement publishes them as its own host's address
// records and rebuilds them on every change.
#pragma once

#include <netinet/in.h>

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tavo::platform {

struct InterfaceAddress {
  unsigned interface_index = 0;  // the kernel's index; 0 when it could not be had
  in_addr_t address = 0;         // network byte order
  auto operator<=>(const InterfaceAddress&) const = default;
};

// Every IPv4 address of an interface that is up, except loopback ones,
// sorted (so two lists compare equal when the addresses are the same). An
// enumeration that fails gives an empty list.
std::vector<InterfaceAddress> up_ipv4_addresses();

// Dotted-decimal form, for messages and tests.
std::string to_text(const InterfaceAddress& a);

// A route netlink socket subscribed to IPv4 address and link changes. It only
// says that something changed; the caller lists the addresses again.
// Thread safety: one thread at a time; the owner closes the socket.
class AddressWatch {
 public:
  // None when the socket cannot be opened (changes then go unnoticed).
  static std::optional<AddressWatch> open();
  AddressWatch(AddressWatch&& other) noexcept;
  AddressWatch& operator=(AddressWatch&& other) noexcept;
  AddressWatch(const AddressWatch&) = delete;
  AddressWatch& operator=(const AddressWatch&) = delete;
  ~AddressWatch();

  // Non-blocking; readable when the kernel has news.
  int fd() const { return fd_; }

  // Reads everything pending without blocking. True when an address or a
  // link changed, or when the kernel dropped notices (the socket overran),
  // which may have been such a change.
  bool drain();

 private:
  explicit AddressWatch(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace tavo::platform
