// The network advertisement: this PC as a DNS-SD service "_tavo._tcp" on
// multicast DNS, so devices on the local network can find it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/environment.hpp"
#include "tavo/expected.hpp"

namespace tavo::platform {

inline constexpr char kServiceType[] = "_tavo._tcp";
// Present in the environment (with any value, even empty): no advertisement.
inline constexpr char kNoMdnsVariable[] = "TAVO_NO_MDNS";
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

  // Whether the responder has announced the advertisement and answers for
  // it now. False while it probes, after a name clash, after an address
  // change and while the responder is away (it is registered again when the
  // responder comes back).
  bool is_published() const;

 private:
  friend void stop_advertising(Advertisement& ad);
  std::unique_ptr<Impl> impl_;
};

// The host name the advertisement points at: "tavo-" + the first 8
// characters of the device id in lower case + ".local".
std::string host_name_for(std::string_view device_id);

// The instance name for a device name: unchanged, unless longer than
// kMaxInstanceNameBytes, then cut to fit at a UTF-8 character boundary.
std::string instance_name_for(std::string_view device_name);

// Registers "_tavo._tcp" with the system's mDNS responder under the device
// name (instance_name_for), on `port`, with the TXT properties "v"="1",
// "pv"="1" and "id"= the first 16 characters of `device_id`, in that order.
// The service points at host_name_for(device_id), whose address records
// (this host's up, non-loopback IPv4 addresses) are published with it and
// rebuilt whenever the addresses change. On a name clash it renames the
// advertisement; when the responder restarts it registers again.
// A responder that is missing at the time of the call, or refuses, is an
// error; this never blocks on a responder beyond the D-Bus round trips of
// registering.
Expected<Advertisement, MdnsError> advertise_service(std::string_view device_name,
                                                     std::string_view device_id,
                                                     std::uint16_t port);

// What the application calls at start: none without asking the responder
// when kNoMdnsVariable is set in `env`, else advertise_service's result.
std::optional<Expected<Advertisement, MdnsError>> start_advertising(const EnvLookup& env,
                                                                    std::string_view device_name,
                                                                    std::string_view device_id,
                                                                    std::uint16_t port);

// Withdraws the advertisement and lets go of the responder. Idempotent; the
// destructor calls it.
void stop_advertising(Advertisement& ad);

}  // namespace tavo::platform
