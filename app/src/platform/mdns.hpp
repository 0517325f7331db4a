// The network advertisement: this PC as a DNS-SD service "_tavo._tcp" on
// multicast DNS, so devices on the local network can find it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "tavo/expected.hpp"

namespace tavo::platform {

inline constexpr char kServiceType[] = "_tavo._tcp";
// DNS-SD carries at most this many bytes in an instance name.
inline constexpr std::size_t kMaxInstanceNameBytes = 63;

struct MdnsError {
  enum class Kind {
    NoResponder,  // no mDNS responder to talk to (daemon or bus missing)
    Refused,      // the responder refused the advertisement
  };
  Kind kind = Kind::NoResponder;
  std::string detail;  // the responder's own words
  // "mDNS responder unavailable: <detail>" or "mDNS advertisement refused: <detail>".
  std::string text() const;
};

// A live advertisement. Dropping it withdraws the advertisement.
// Thread safety: all members may be called from any thread.
class Advertisement {
 public:
  struct Impl;
  explicit Advertisement(std::unique_ptr<Impl> impl);
  Advertisement(Advertisement&&) noexcept;
  Advertisement& operator=(Advertisement&&) noexcept;
  ~Advertisement();

  // The instance name as published now: the device name, or the responder's
  // alternative ("Name #2") after a clash with another device of that name.
  std::string instance_name() const;

 private:
  friend void stop_advertising(Advertisement& ad);
  std::unique_ptr<Impl> impl_;
};

// The instance name for a device name: unchanged, unless longer than
// kMaxInstanceNameBytes, then cut to fit at a UTF-8 character boundary.
std::string instance_name_for(std::string_view device_name);

// Registers "_tavo._tcp" with the system's mDNS responder under the device
// name (instance_name_for), on `port`, with the TXT properties "v"="1",
// "pv"="1" and "id"= the first 16 characters of `device_id`, in that order.
// The responder publishes the host's own name and current addresses and
// keeps them up to date; on a name clash it renames the advertisement.
// A missing or refusing responder is an error; this never blocks on a
// responder beyond the D-Bus round trips of registering.
Expected<Advertisement, MdnsError> advertise_service(std::string_view device_name,
                                                     std::string_view device_id,
                                                     std::uint16_t port);

// Withdraws the advertisement and lets go of the responder. Idempotent; the
// destructor calls it.
void stop_advertising(Advertisement& ad);

}  // namespace tavo::platform
