// The advertisement through the system's mDNS responder, avahi-daemon, with
// the Avahi client library on its own poll thread. The daemon owns probing,
// announcing, answering and goodbyes; we own the entry group: the service,
// the address records of its host (the daemon answers only for names it is
// told about), the alternative name when ours clashes, and registering
// again after the addresses change or the daemon restarts.
#include "platform/mdns.hpp"

#include <avahi-client/client.h>
#include <avahi-client/publish.h>
#include <avahi-common/alternative.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/strlst.h>
#include <avahi-common/thread-watch.h>
#include <avahi-common/timeval.h>

#include <cctype>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/linux/interface_addresses.hpp"

namespace tavo::platform {

namespace {

// Renames tried in a row when our own daemon already holds the name.
constexpr int kMaxLocalRenames = 50;
// Renames after clashes on the network. A clash that renaming cannot end
// (another machine claiming our host name) must not republish forever.
constexpr int kMaxNetworkRenames = 32;
constexpr std::size_t kIdPrefixLen = 16;
constexpr std::size_t kHostIdLen = 8;

}  // namespace

std::string MdnsError::text() const {
  return (kind == Kind::NoResponder ? "mDNS responder unavailable: "
                                    : "mDNS advertisement refused: ") +
         detail;
}

std::string host_name_for(std::string_view device_id) {
  std::string host = "tavo-";
  for (char c : device_id.substr(0, kHostIdLen)) {
    host += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return host + ".local";
}

std::string instance_name_for(std::string_view device_name) {
  if (device_name.size() <= kMaxInstanceNameBytes) return std::string(device_name);
  std::size_t end = kMaxInstanceNameBytes;
  // Back off continuation bytes so a character is never split.
  while (end > 0 && (static_cast<unsigned char>(device_name[end]) & 0xC0) == 0x80) --end;
  return std::string(device_name.substr(0, end));
}

struct Advertisement::Impl {
  // Set up before the poll thread starts; from then on used only on that
  // thread (Avahi calls back there with the poll's lock held) until
  // shut_down() has stopped it.
  AvahiThreadedPoll* poll = nullptr;
  const AvahiPoll* api = nullptr;
  AvahiClient* client = nullptr;
  AvahiEntryGroup* group = nullptr;
  int network_renames = 0;  // clashes since the group was last established
  AvahiStringList* txt = nullptr;
  std::string host;
  std::uint16_t port = 0;
  std::vector<InterfaceAddress> addresses;  // as last published
  std::optional<AddressWatch> address_watch;
  AvahiWatch* address_watch_handle = nullptr;
  // Replaces a client whose daemon went away, outside that client's callback.
  AvahiTimeout* reconnect = nullptr;
  // Set once the first publish was done by advertise_service itself, so its
  // errors reach the caller; callbacks publish only after that.
  bool started = false;

  mutable std::mutex mu;
  std::string name;        // guarded by mu
  bool published = false;  // guarded by mu

  std::string current_name() const {
    std::lock_guard lock(mu);
    return name;
  }
  void rename() {
    char* alt = avahi_alternative_service_name(current_name().c_str());
    std::lock_guard lock(mu);
    name = alt;
    avahi_free(alt);
  }
  void set_published(bool now) {
    std::lock_guard lock(mu);
    published = now;
  }

  // Adds our service and its host's addresses to the (new or reset) entry
  // group and commits it. Returns 0 or an Avahi error code.
  int publish(AvahiClient* c) {
    set_published(false);
    if (group == nullptr) {
      group = avahi_entry_group_new(c, &Impl::on_group, this);
      if (group == nullptr) return avahi_client_errno(c);
    }
    for (int tries = 0;; ++tries) {
      const int err = avahi_entry_group_add_service_strlst(
          group, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, static_cast<AvahiPublishFlags>(0),
          current_name().c_str(), kServiceType, nullptr, host.c_str(), port, txt);
      if (err == AVAHI_ERR_COLLISION && tries < kMaxLocalRenames) {
        rename();  // another program on this host holds the name
        continue;
      }
      if (err < 0) return err;
      break;
    }
    for (const InterfaceAddress& a : addresses) {
      AvahiAddress address{};
      address.proto = AVAHI_PROTO_INET;
      address.data.ipv4.address = a.address;
      // Each address only where it is reachable. No reverse (PTR) record:
      // the daemon already points this address back at the machine's name.
      // One the daemon will not take leaves the others published.
      (void)avahi_entry_group_add_address(
          group, a.interface_index != 0 ? static_cast<AvahiIfIndex>(a.interface_index) : AVAHI_IF_UNSPEC,
          AVAHI_PROTO_INET, AVAHI_PUBLISH_NO_REVERSE, host.c_str(), &address);
    }
    return avahi_entry_group_commit(group);
  }

  static void on_group(AvahiEntryGroup* g, AvahiEntryGroupState state, void* p) {
    auto* self = static_cast<Impl*>(p);
    self->set_published(state == AVAHI_ENTRY_GROUP_ESTABLISHED);
    if (state == AVAHI_ENTRY_GROUP_ESTABLISHED) self->network_renames = 0;
    if (state != AVAHI_ENTRY_GROUP_COLLISION) return;
    avahi_entry_group_reset(g);
    if (++self->network_renames > kMaxNetworkRenames) return;  // stays withdrawn
    // Another device on the network has this name: take the next one.
    self->rename();
    self->group = g;
    self->publish(avahi_entry_group_get_client(g));
  }

  static void on_client(AvahiClient* c, AvahiClientState state, void* p) {
    auto* self = static_cast<Impl*>(p);
    if (!self->started) return;
    switch (state) {
      case AVAHI_CLIENT_S_RUNNING:
        // First start, the host's name settled again, or a restarted
        // daemon: (re)publish.
        if (self->group == nullptr || avahi_entry_group_is_empty(self->group) != 0) self->publish(c);
        break;
      case AVAHI_CLIENT_S_COLLISION:
      case AVAHI_CLIENT_S_REGISTERING:
        // The host name is being (re)established; ours follow once it is.
        self->set_published(false);
        if (self->group != nullptr) avahi_entry_group_reset(self->group);
        break;
      case AVAHI_CLIENT_FAILURE:
        self->set_published(false);
        // The daemon left (stopped or restarting): a new client waits for
        // it to come back. Other failures leave the advertisement down.
        if (avahi_client_errno(c) == AVAHI_ERR_DISCONNECTED) {
          timeval now{};
          self->api->timeout_update(self->reconnect, avahi_elapse_time(&now, 0, 0));
        }
        break;
      case AVAHI_CLIENT_CONNECTING: self->set_published(false); break;
    }
  }

  static void on_reconnect(AvahiTimeout* t, void* p) {
    auto* self = static_cast<Impl*>(p);
    self->api->timeout_update(t, nullptr);
    // Freeing the client frees its groups; the daemon had dropped them.
    if (self->client != nullptr) avahi_client_free(self->client);
    self->group = nullptr;
    int err = 0;
    self->client = avahi_client_new(self->api, AVAHI_CLIENT_NO_FAIL, &Impl::on_client, self, &err);
  }

  static void on_addresses(AvahiWatch*, int, AvahiWatchEvent, void* p) {
    auto* self = static_cast<Impl*>(p);
    if (!self->address_watch->drain()) return;
    std::vector<InterfaceAddress> now = up_ipv4_addresses();
    if (now == self->addresses) return;
    self->addresses = std::move(now);
    // Records cannot be edited in a committed group: withdraw and publish
    // anew. A daemon that is not running gets them when it is.
    if (self->client == nullptr || avahi_client_get_state(self->client) != AVAHI_CLIENT_S_RUNNING) return;
    if (self->group != nullptr) avahi_entry_group_reset(self->group);
    self->publish(self->client);
  }

  void shut_down() {
    if (poll != nullptr) avahi_threaded_poll_stop(poll);
    // Freeing the group withdraws it: the daemon sends the goodbyes.
    if (group != nullptr) avahi_entry_group_free(group);
    if (client != nullptr) avahi_client_free(client);
    if (address_watch_handle != nullptr) api->watch_free(address_watch_handle);
    if (reconnect != nullptr) api->timeout_free(reconnect);
    if (poll != nullptr) avahi_threaded_poll_free(poll);
    if (txt != nullptr) avahi_string_list_free(txt);
    address_watch.reset();
    group = nullptr;
    client = nullptr;
    address_watch_handle = nullptr;
    reconnect = nullptr;
    poll = nullptr;
    txt = nullptr;
    set_published(false);
  }
};

Advertisement::Advertisement(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Advertisement::Advertisement(Advertisement&&) noexcept = default;
Advertisement& Advertisement::operator=(Advertisement&& other) noexcept {
  if (this != &other) {
    stop_advertising(*this);
    impl_ = std::move(other.impl_);
  }
  return *this;
}
Advertisement::~Advertisement() { stop_advertising(*this); }

std::string Advertisement::instance_name() const {
  return impl_ ? impl_->current_name() : std::string();
}

bool Advertisement::is_published() const {
  if (!impl_) return false;
  std::lock_guard lock(impl_->mu);
  return impl_->published;
}

void stop_advertising(Advertisement& ad) {
  if (!ad.impl_) return;
  ad.impl_->shut_down();
  ad.impl_.reset();
}

Expected<Advertisement, MdnsError> advertise_service(std::string_view device_name,
                                                     std::string_view device_id,
                                                     std::uint16_t port) {
  auto impl = std::make_unique<Advertisement::Impl>();
  impl->name = instance_name_for(device_name);
  impl->host = host_name_for(device_id);
  impl->port = port;
  const std::string id = "id=" + std::string(device_id.substr(0, kIdPrefixLen));
  // Avahi keeps the list newest first and sends it oldest first, so adding
  // v, pv, id in turn puts them on the wire in that order.
  impl->txt = avahi_string_list_add(impl->txt, "v=1");
  impl->txt = avahi_string_list_add(impl->txt, "pv=1");
  impl->txt = avahi_string_list_add(impl->txt, id.c_str());

  impl->poll = avahi_threaded_poll_new();
  if (impl->poll == nullptr) {
    impl->shut_down();
    return unexpected(MdnsError{MdnsError::Kind::NoResponder, avahi_strerror(AVAHI_ERR_NO_MEMORY)});
  }
  impl->api = avahi_threaded_poll_get(impl->poll);
  impl->reconnect = impl->api->timeout_new(impl->api, nullptr, &Advertisement::Impl::on_reconnect, impl.get());
  // Watching before listing: a change in between is then not missed.
  impl->address_watch = AddressWatch::open();
  if (impl->address_watch) {
    impl->address_watch_handle = impl->api->watch_new(impl->api, impl->address_watch->fd(), AVAHI_WATCH_IN,
                                                      &Advertisement::Impl::on_addresses, impl.get());
  }
  impl->addresses = up_ipv4_addresses();

  int err = 0;
  // Callbacks run on this thread until the poll thread starts; `started` is
  // read there only, before and after the poll thread's start. Without
  // AVAHI_CLIENT_NO_FAIL a daemon that restarts would end the client.
  impl->client = avahi_client_new(impl->api, AVAHI_CLIENT_NO_FAIL, &Advertisement::Impl::on_client, impl.get(),
                                  &err);
  if (impl->client == nullptr) {
    impl->shut_down();
    return unexpected(MdnsError{MdnsError::Kind::NoResponder, avahi_strerror(err)});
  }
  switch (avahi_client_get_state(impl->client)) {
    case AVAHI_CLIENT_S_RUNNING: err = impl->publish(impl->client); break;
    case AVAHI_CLIENT_S_REGISTERING:
    case AVAHI_CLIENT_S_COLLISION: break;  // still settling its host name: ours follow once it is
    default:
      // No daemon on the bus now. The client would wait for one, but the
      // caller is told at once, as without a daemon there is nothing to show.
      impl->shut_down();
      return unexpected(MdnsError{MdnsError::Kind::NoResponder, avahi_strerror(AVAHI_ERR_NO_DAEMON)});
  }
  impl->started = true;
  if (err < 0) {
    impl->shut_down();
    return unexpected(MdnsError{MdnsError::Kind::Refused, avahi_strerror(err)});
  }
  if (avahi_threaded_poll_start(impl->poll) < 0) {
    impl->shut_down();
    return unexpected(MdnsError{MdnsError::Kind::NoResponder, "cannot start the poll thread"});
  }
  return Advertisement(std::move(impl));
}

std::optional<Expected<Advertisement, MdnsError>> start_advertising(const EnvLookup& env,
                                                                    std::string_view device_name,
                                                                    std::string_view device_id,
                                                                    std::uint16_t port) {
  if (env(kNoMdnsVariable).has_value()) return std::nullopt;
  return advertise_service(device_name, device_id, port);
}

}  // namespace tavo::platform
