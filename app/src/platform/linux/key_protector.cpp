// The wrapping key in the Secret Service (libsecret), or in a key file when
// the session has no Secret Service. All D-Bus work runs asynchronously on
// the desktop thread with a cancellable, so a service that never answers is
// cancelled at the deadline instead of holding the thread.
#include "platform/key_protector.hpp"

#include <gio/gio.h>
#include <libsecret/secret.h>
#include <openssl/crypto.h>

#include <array>
#include <cstring>
#include <functional>
#include <mutex>

#include "tavo/crypto.hpp"
#include "tavo/key_protector.hpp"

namespace tavo::platform {
namespace {

constexpr char kSecretsBusName[] = "org.freedesktop.secrets";
constexpr char kApplication[] = "com.velk.tavo";
constexpr char kPurpose[] = "identity-key";
constexpr char kItemLabel[] = "Tavo identity key wrapping key";
constexpr std::size_t kKeyLen = 32;

const SecretSchema* wrap_key_schema() {
  static const SecretSchema schema = {
      "com.velk.tavo.IdentityWrapKey",
      SECRET_SCHEMA_NONE,
      {{"application", SECRET_SCHEMA_ATTRIBUTE_STRING},
       {"purpose", SECRET_SCHEMA_ATTRIBUTE_STRING},
       {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &schema;
}

using Key = std::array<std::uint8_t, kKeyLen>;

// Wipes the key when the holder goes away.
struct SecretKey {
  Key bytes{};
  SecretKey() = default;
  SecretKey(const SecretKey& o) : bytes(o.bytes) {}
  SecretKey& operator=(const SecretKey& o) {
    bytes = o.bytes;
    return *this;
  }
  ~SecretKey() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

enum class Presence { Absent, Present, Failed };

struct Lookup {
  enum class Kind { Found, NotFound, Failed };
  Kind kind = Kind::Failed;
  SecretKey key;
};

// One asynchronous request in flight: its answer and its cancellable.
template <class T>
struct Request {
  Reply<T> reply;
  GCancellable* cancellable;  // a reference of our own
  int timeout_ms;
  Request(Reply<T> r, GCancellable* c, int t)
      : reply(std::move(r)), cancellable(G_CANCELLABLE(g_object_ref(c))), timeout_ms(t) {}
  Request(const Request&) = delete;
  Request& operator=(const Request&) = delete;
  ~Request() { g_object_unref(cancellable); }
};

// Runs `start` on the desktop thread with a fresh cancellable and waits up
// to `timeout` for its answer; on a time-out the request is cancelled.
template <class T>
Expected<T, DesktopError> run_request(DesktopThread& desktop, std::chrono::milliseconds timeout,
                                      std::function<void(std::unique_ptr<Request<T>>)> start) {
  // Created, cancelled and released on the desktop thread only.
  auto cancellable = std::make_shared<GCancellable*>(nullptr);
  const int timeout_ms = static_cast<int>(timeout.count());
  auto result = desktop.call_async<T>(
      [cancellable, start, timeout_ms](Reply<T> reply) {
        *cancellable = g_cancellable_new();
        start(std::make_unique<Request<T>>(reply, *cancellable, timeout_ms));
      },
      timeout);
  desktop.post([cancellable] {
    if (*cancellable == nullptr) return;
    g_cancellable_cancel(*cancellable);
    g_object_unref(*cancellable);
  });
  return result;
}

// ---- Is there a Secret Service on the session bus? ----

void on_activatable(GObject* source, GAsyncResult* res, gpointer p) {
  std::unique_ptr<Request<Presence>> req(static_cast<Request<Presence>*>(p));
  g_autoptr(GError) err = nullptr;
  g_autoptr(GVariant) v = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), res, &err);
  if (!v) return req->reply(Presence::Failed);
  g_autofree const gchar** names = nullptr;
  g_variant_get(v, "(^a&s)", &names);
  for (const gchar** n = names; n != nullptr && *n != nullptr; ++n) {
    if (std::strcmp(*n, kSecretsBusName) == 0) return req->reply(Presence::Present);
  }
  req->reply(Presence::Absent);
}

void on_has_owner(GObject* source, GAsyncResult* res, gpointer p) {
  std::unique_ptr<Request<Presence>> req(static_cast<Request<Presence>*>(p));
  g_autoptr(GError) err = nullptr;
  g_autoptr(GVariant) v = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), res, &err);
  if (!v) return req->reply(Presence::Failed);
  gboolean owned = FALSE;
  g_variant_get(v, "(b)", &owned);
  if (owned) return req->reply(Presence::Present);
  // Not running: a service the bus can start on demand counts as present.
  GCancellable* c = req->cancellable;
  const int t = req->timeout_ms;
  g_dbus_connection_call(G_DBUS_CONNECTION(source), "org.freedesktop.DBus", "/org/freedesktop/DBus",
                         "org.freedesktop.DBus", "ListActivatableNames", nullptr,
                         G_VARIANT_TYPE("(as)"), G_DBUS_CALL_FLAGS_NONE, t, c, on_activatable,
                         req.release());
}

void on_bus(GObject*, GAsyncResult* res, gpointer p) {
  std::unique_ptr<Request<Presence>> req(static_cast<Request<Presence>*>(p));
  g_autoptr(GError) err = nullptr;
  g_autoptr(GDBusConnection) bus = g_bus_get_finish(res, &err);
  // No session bus at all: nothing can hold a key for us.
  if (!bus) return req->reply(Presence::Absent);
  GCancellable* c = req->cancellable;
  const int t = req->timeout_ms;
  g_dbus_connection_call(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                         "org.freedesktop.DBus", "NameHasOwner",
                         g_variant_new("(s)", kSecretsBusName), G_VARIANT_TYPE("(b)"),
                         G_DBUS_CALL_FLAGS_NONE, t, c, on_has_owner, req.release());
}

void start_probe(std::unique_ptr<Request<Presence>> req) {
  GCancellable* c = req->cancellable;
  g_bus_get(G_BUS_TYPE_SESSION, c, on_bus, req.release());
}

// ---- Reading and storing the wrapping key ----

void on_search(GObject*, GAsyncResult* res, gpointer p) {
  std::unique_ptr<Request<Lookup>> req(static_cast<Request<Lookup>*>(p));
  g_autoptr(GError) err = nullptr;
  GList* items = secret_password_search_finish(res, &err);
  const bool any = items != nullptr;
  g_list_free_full(items, g_object_unref);
  // An item we could not read (a keyring left locked) is not "no key".
  req->reply(Lookup{(err || any) ? Lookup::Kind::Failed : Lookup::Kind::NotFound, {}});
}

void on_lookup(GObject*, GAsyncResult* res, gpointer p) {
  std::unique_ptr<Request<Lookup>> req(static_cast<Request<Lookup>*>(p));
  g_autoptr(GError) err = nullptr;
  gchar* text = secret_password_lookup_finish(res, &err);
  if (err) return req->reply(Lookup{Lookup::Kind::Failed, {}});
  if (text == nullptr) {
    // Nothing readable: make sure nothing is there, locked, either.
    GCancellable* c = req->cancellable;
    return secret_password_search(wrap_key_schema(), SECRET_SEARCH_ALL, c, on_search,
                                  req.release(), "application", kApplication, "purpose",
                                  kPurpose, nullptr);
  }
  Lookup out{Lookup::Kind::Failed, {}};
  if (auto bytes = base64_decode(text); bytes && bytes->size() == kKeyLen) {
    std::memcpy(out.key.bytes.data(), bytes->data(), kKeyLen);
    out.kind = Lookup::Kind::Found;
    OPENSSL_cleanse(bytes->data(), bytes->size());
  }
  // A malformed item stays Failed: it is never overwritten.
  secret_password_free(text);
  req->reply(out);
}

void start_lookup(std::unique_ptr<Request<Lookup>> req) {
  GCancellable* c = req->cancellable;
  secret_password_lookup(wrap_key_schema(), c, on_lookup, req.release(), "application",
                         kApplication, "purpose", kPurpose, nullptr);
}

void on_store(GObject*, GAsyncResult* res, gpointer p) {
  std::unique_ptr<Request<bool>> req(static_cast<Request<bool>*>(p));
  g_autoptr(GError) err = nullptr;
  req->reply(secret_password_store_finish(res, &err) == TRUE);
}

class SecretKeyProtector final : public KeyProtector {
 public:
  SecretKeyProtector(DesktopThread& desktop, KeyProtectorOptions options)
      : desktop_(desktop),
        timeout_(options.secret_service_timeout),
        key_file_(options.wrap_key_file.empty() ? default_wrap_key_path()
                                                : options.wrap_key_file),
        file_(key_file_) {}

  std::optional<Bytes> protect(std::span<const std::uint8_t> plain) override;
  std::optional<Bytes> unprotect(std::span<const std::uint8_t> sealed) override;
  std::optional<std::string> key_location() const override;

 private:
  Presence presence();
  Lookup lookup();
  bool store(const SecretKey& key);
  void set_location(std::string text);

  DesktopThread& desktop_;
  std::chrono::milliseconds timeout_;
  std::filesystem::path key_file_;
  FileKeyProtector file_;
  mutable std::mutex mu_;
  std::string location_;  // guarded by mu_; the key the last unprotect tried
};

Presence SecretKeyProtector::presence() {
  auto r = run_request<Presence>(desktop_, timeout_, start_probe);
  return r ? *r : Presence::Failed;
}

Lookup SecretKeyProtector::lookup() {
  auto r = run_request<Lookup>(desktop_, timeout_, start_lookup);
  return r ? std::move(*r) : Lookup{};
}

bool SecretKeyProtector::store(const SecretKey& key) {
  auto copy = std::make_shared<SecretKey>(key);
  auto r = run_request<bool>(desktop_, timeout_, [copy](std::unique_ptr<Request<bool>> req) {
    std::string text = base64_encode(copy->bytes);
    GCancellable* c = req->cancellable;
    // libsecret copies the secret before this call returns.
    secret_password_store(wrap_key_schema(), SECRET_COLLECTION_DEFAULT, kItemLabel, text.c_str(),
                          c, on_store, req.release(), "application", kApplication, "purpose",
                          kPurpose, nullptr);
    OPENSSL_cleanse(text.data(), text.size());
  });
  return r && *r;
}

void SecretKeyProtector::set_location(std::string text) {
  std::lock_guard lock(mu_);
  location_ = std::move(text);
}

std::optional<std::string> SecretKeyProtector::key_location() const {
  std::lock_guard lock(mu_);
  if (location_.empty()) return std::nullopt;
  return location_;
}

std::optional<Bytes> SecretKeyProtector::protect(std::span<const std::uint8_t> plain) {
  switch (presence()) {
    case Presence::Absent: return file_.protect(plain);
    case Presence::Failed: return std::nullopt;
    case Presence::Present: break;
  }
  Lookup found = lookup();
  if (found.kind == Lookup::Kind::Failed) return std::nullopt;
  if (found.kind == Lookup::Kind::NotFound) {
    SecretKey fresh;
    fill_random(fresh.bytes);
    if (!store(fresh)) return std::nullopt;
    // Seal with what the keyring holds now: if another process stored its
    // key at the same moment, its key is the one that stays.
    found = lookup();
    if (found.kind != Lookup::Kind::Found) return std::nullopt;
  }
  return aes_gcm_seal(found.key.bytes, plain);
}

std::optional<Bytes> SecretKeyProtector::unprotect(std::span<const std::uint8_t> sealed) {
  // An identity made while there was no Secret Service opens with the file.
  std::error_code ec;
  const bool have_file = std::filesystem::exists(key_file_, ec);
  if (have_file) {
    if (auto plain = file_.unprotect(sealed)) return plain;
  }
  const std::u8string path = key_file_.u8string();
  switch (presence()) {
    case Presence::Absent:
      set_location(std::string(path.begin(), path.end()));
      return std::nullopt;
    case Presence::Failed:
      set_location(kSecretServiceSilentLocation);
      return std::nullopt;
    case Presence::Present: break;
  }
  const Lookup found = lookup();
  if (found.kind == Lookup::Kind::Failed) {
    set_location(kSecretServiceSilentLocation);
    return std::nullopt;
  }
  set_location(kSecretServiceKeyLocation);
  if (found.kind == Lookup::Kind::NotFound) return std::nullopt;
  return aes_gcm_open(found.key.bytes, sealed);
}

}  // namespace

std::unique_ptr<KeyProtector> make_key_protector(DesktopThread& desktop,
                                                 KeyProtectorOptions options) {
  return std::make_unique<SecretKeyProtector>(desktop, std::move(options));
}

}  // namespace tavo::platform
