// The advertisement through the system's mDNS responder, avahi-daemon, with
// the Avahi client library on its own poll thread. The daemon owns probing,
// announcing, answering, the host's addresses and goodbyes; we own the
// entry group and pick the alternative name when ours clashes.
#include "platform/mdns.hpp"

#include <avahi-client/client.h>
#include <avahi-client/publish.h>
#include <avahi-common/alternative.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/strlst.h>
#include <avahi-common/thread-watch.h>

#include <mutex>

namespace tavo::platform {

namespace {

// Renames tried in a row when our own daemon already holds the name.
constexpr int kMaxLocalRenames = 50;
constexpr std::size_t kIdPrefixLen = 16;

}  // namespace

std::string MdnsError::text() const {
  return (kind == Kind::NoResponder ? "mDNS responder unavailable: "
                                    : "mDNS advertisement refused: ") +
         detail;
}

std::string instance_name_for(std::string_view device_name) {
  if (device_name.size() <= kMaxInstanceNameBytes) return std::string(device_name);
  std::size_t end = kMaxInstanceNameBytes;
  // Back off continuation bytes so a character is never split.
  while (end > 0 && (static_cast<unsigned char>(device_name[end]) & 0xC0) == 0x80) --end;
  return std::string(device_name.substr(0, end));
}

struct Advertisement::Impl {
  AvahiThreadedPoll* poll = nullptr;
  AvahiClient* client = nullptr;
  // Used under the poll's lock (in Avahi callbacks, or before the poll runs).
  AvahiEntryGroup* group = nullptr;
  AvahiStringList* txt = nullptr;
  std::uint16_t port = 0;
  // Set once the first publish was done by advertise_service itself, so its
  // errors reach the caller; callbacks publish only after that.
  bool started = false;

  mutable std::mutex mu;
  std::string name;  // guarded by mu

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

  // Adds our service to the (new or reset) entry group and commits it.
  // Returns 0 or an Avahi error code.
  int publish(AvahiClient* c) {
    if (group == nullptr) {
      group = avahi_entry_group_new(c, &Impl::on_group, this);
      if (group == nullptr) return avahi_client_errno(c);
    }
    for (int tries = 0;; ++tries) {
      const int err = avahi_entry_group_add_service_strlst(
          group, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, static_cast<AvahiPublishFlags>(0),
          current_name().c_str(), kServiceType, nullptr, nullptr, port, txt);
      if (err == AVAHI_ERR_COLLISION && tries < kMaxLocalRenames) {
        rename();  // another program on this host holds the name
        continue;
      }
      if (err < 0) return err;
      return avahi_entry_group_commit(group);
    }
  }

  static void on_group(AvahiEntryGroup* g, AvahiEntryGroupState state, void* p) {
    auto* self = static_cast<Impl*>(p);
    if (state != AVAHI_ENTRY_GROUP_COLLISION) return;
    // Another device on the network has this name: take the next one.
    self->rename();
    avahi_entry_group_reset(g);
    self->group = g;
    self->publish(avahi_entry_group_get_client(g));
  }

  static void on_client(AvahiClient* c, AvahiClientState state, void* p) {
    auto* self = static_cast<Impl*>(p);
    if (!self->started) return;
    switch (state) {
      case AVAHI_CLIENT_S_RUNNING:
        // First start, or the host's name settled again: (re)publish.
        if (self->group == nullptr || avahi_entry_group_is_empty(self->group)) self->publish(c);
        break;
      case AVAHI_CLIENT_S_COLLISION:
      case AVAHI_CLIENT_S_REGISTERING:
        // The host name is being (re)established; ours follow once it is.
        if (self->group != nullptr) avahi_entry_group_reset(self->group);
        break;
      default: break;
    }
  }

  void shut_down() {
    if (poll != nullptr) avahi_threaded_poll_stop(poll);
    // Freeing the group withdraws it: the daemon sends the goodbyes.
    if (group != nullptr) avahi_entry_group_free(group);
    if (client != nullptr) avahi_client_free(client);
    if (poll != nullptr) avahi_threaded_poll_free(poll);
    if (txt != nullptr) avahi_string_list_free(txt);
    group = nullptr;
    client = nullptr;
    poll = nullptr;
    txt = nullptr;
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
  int err = 0;
  // Callbacks run on this thread until the poll thread starts; `started` is
  // read there only, before and after the poll thread's start.
  impl->client = avahi_client_new(avahi_threaded_poll_get(impl->poll),
                                  static_cast<AvahiClientFlags>(0), &Advertisement::Impl::on_client,
                                  impl.get(), &err);
  if (impl->client == nullptr) {
    impl->shut_down();
    return unexpected(MdnsError{MdnsError::Kind::NoResponder, avahi_strerror(err)});
  }
  // A daemon still settling its host name gets ours once it is done.
  if (avahi_client_get_state(impl->client) == AVAHI_CLIENT_S_RUNNING) {
    err = impl->publish(impl->client);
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

}  // namespace tavo::platform
