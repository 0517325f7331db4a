#include "platform/linux/secret_service_keys.hpp"

// The object-path calls answer from the service's replies alone, where the
// object API would trust properties cached on a proxy whose signals go to
// another thread's context.
#define SECRET_API_SUBJECT_TO_CHANGE 1
#include <gio/gio.h>
#include <libsecret/secret.h>
#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "tavo/crypto.hpp"

namespace tavo::platform::linux_keys {

WrapKey& WrapKey::operator=(const WrapKey& o) {
  bytes = o.bytes;
  return *this;
}

WrapKey::~WrapKey() { OPENSSL_cleanse(bytes.data(), bytes.size()); }

namespace {

constexpr char kSecretsBusName[] = "org.freedesktop.secrets";
constexpr char kApplication[] = "com.velk.tavo";
constexpr char kPurpose[] = "identity-key";
constexpr char kItemLabel[] = "Tavo identity key wrapping key";
constexpr char kNoAnswer[] = "the Secret Service did not answer";
constexpr char kStayedLocked[] = "the keyring was not unlocked in time";

const SecretSchema* data_dir_schema() {
  static const SecretSchema schema = {
      "com.velk.tavo.DataDirWrapKey",
      SECRET_SCHEMA_NONE,
      {{"application", SECRET_SCHEMA_ATTRIBUTE_STRING},
       {"purpose", SECRET_SCHEMA_ATTRIBUTE_STRING},
       {"data-dir", SECRET_SCHEMA_ATTRIBUTE_STRING},
       {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &schema;
}

// Earlier versions' single key. Its schema name keeps a search for it from
// matching the data directories' items, which carry the same two attributes.
const SecretSchema* legacy_schema() {
  static const SecretSchema schema = {
      "com.velk.tavo.IdentityWrapKey",
      SECRET_SCHEMA_NONE,
      {{"application", SECRET_SCHEMA_ATTRIBUTE_STRING},
       {"purpose", SECRET_SCHEMA_ATTRIBUTE_STRING},
       {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &schema;
}

const SecretSchema* schema_of(const KeyItem& item) {
  return item.legacy ? legacy_schema() : data_dir_schema();
}

GHashTable* attributes_of(const KeyItem& item) {
  if (item.legacy) {
    return secret_attributes_build(legacy_schema(), "application", kApplication, "purpose", kPurpose,
                                   nullptr);
  }
  return secret_attributes_build(data_dir_schema(), "application", kApplication, "purpose",
                                 kPurpose, "data-dir", item.data_dir.c_str(), nullptr);
}

std::string failed(const char* what, const GError* err) {
  return std::string(what) + (err != nullptr ? std::string(": ") + err->message : std::string());
}

// What one request to the service found.
struct Step {
  enum class Kind {
    Found,     // the key (find) or a usable collection (collection check)
    NotFound,
    Damaged,
    Locked,    // what is there is locked: `locked` are the objects to unlock
    Failed,
  };
  Kind kind = Kind::Failed;
  WrapKey key;
  std::vector<std::string> locked;
  std::string detail;

  static Step of(Kind k) {
    Step s;
    s.kind = k;
    return s;
  }
  static Step fail(std::string why) {
    Step s;
    s.detail = std::move(why);
    return s;
  }
};

// One request in flight: its answer, its cancellable and the connection to
// the service it opened.
template <class T>
struct Op {
  Reply<T> reply;
  GCancellable* cancellable;  // a reference of our own
  int timeout_ms;
  SecretService* service = nullptr;  // a reference of our own, once open
  KeyItem item;
  std::string secret_text;  // wiped
  std::string path;
  void (*next)(std::unique_ptr<Op>) = nullptr;  // runs once the service is open

  Op(Reply<T> r, GCancellable* c, int t)
      : reply(std::move(r)), cancellable(G_CANCELLABLE(g_object_ref(c))), timeout_ms(t) {}
  Op(const Op&) = delete;
  Op& operator=(const Op&) = delete;
  ~Op() {
    OPENSSL_cleanse(secret_text.data(), secret_text.size());
    if (service != nullptr) g_object_unref(service);
    g_object_unref(cancellable);
  }
};

template <class T>
using Start = std::function<void(std::unique_ptr<Op<T>>)>;

// Runs `start` on the desktop thread with a fresh cancellable and waits up
// to `timeout` for its answer; on a time-out the request is cancelled.
template <class T>
Expected<T, DesktopError> run_request(DesktopThread& desktop, std::chrono::milliseconds timeout,
                                      Start<T> start) {
  // Created, cancelled and released on the desktop thread only.
  auto cancellable = std::make_shared<GCancellable*>(nullptr);
  const int timeout_ms = static_cast<int>(timeout.count());
  auto result = desktop.call_async<T>(
      [cancellable, start, timeout_ms](Reply<T> reply) {
        *cancellable = g_cancellable_new();
        start(std::make_unique<Op<T>>(reply, *cancellable, timeout_ms));
      },
      timeout);
  desktop.post([cancellable] {
    if (*cancellable == nullptr) return;
    g_cancellable_cancel(*cancellable);
    g_object_unref(*cancellable);
  });
  return result;
}

Step step_of(Expected<Step, DesktopError> r) {
  if (r) return std::move(*r);
  return Step::fail(r.error().kind == DesktopError::Kind::Timeout ? kNoAnswer : r.error().text());
}

// ---- Opening the service, then the request's own step ----

using StepOp = Op<Step>;

void on_open(GObject*, GAsyncResult* res, gpointer p) {
  std::unique_ptr<StepOp> op(static_cast<StepOp*>(p));
  g_autoptr(GError) err = nullptr;
  op->service = secret_service_open_finish(res, &err);
  if (op->service == nullptr) return op->reply(Step::fail(failed("the Secret Service failed", err)));
  auto next = op->next;
  next(std::move(op));
}

void open_then(std::unique_ptr<StepOp> op, void (*next)(std::unique_ptr<StepOp>)) {
  op->next = next;
  GCancellable* c = op->cancellable;
  secret_service_open(SECRET_TYPE_SERVICE, nullptr, SECRET_SERVICE_OPEN_SESSION, c, on_open,
                      op.release());
}

// ---- Is there a Secret Service on the session bus? ----

using ProbeOp = Op<Presence>;

Presence presence_of(Presence::Kind kind, std::string detail = {}) {
  return Presence{kind, std::move(detail)};
}

void on_activatable(GObject* source, GAsyncResult* res, gpointer p) {
  std::unique_ptr<ProbeOp> op(static_cast<ProbeOp*>(p));
  g_autoptr(GError) err = nullptr;
  g_autoptr(GVariant) v = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), res, &err);
  if (!v) return op->reply(presence_of(Presence::Kind::Failed, failed("the session bus failed", err)));
  g_autofree const gchar** names = nullptr;
  g_variant_get(v, "(^a&s)", &names);
  for (const gchar** n = names; n != nullptr && *n != nullptr; ++n) {
    if (std::strcmp(*n, kSecretsBusName) == 0) return op->reply(presence_of(Presence::Kind::Present));
  }
  op->reply(presence_of(Presence::Kind::Absent));
}

void on_has_owner(GObject* source, GAsyncResult* res, gpointer p) {
  std::unique_ptr<ProbeOp> op(static_cast<ProbeOp*>(p));
  g_autoptr(GError) err = nullptr;
  g_autoptr(GVariant) v = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), res, &err);
  if (!v) return op->reply(presence_of(Presence::Kind::Failed, failed("the session bus failed", err)));
  gboolean owned = FALSE;
  g_variant_get(v, "(b)", &owned);
  if (owned) return op->reply(presence_of(Presence::Kind::Present));
  // Not running: a service the bus can start on demand counts as present.
  GCancellable* c = op->cancellable;
  const int t = op->timeout_ms;
  g_dbus_connection_call(G_DBUS_CONNECTION(source), "org.freedesktop.DBus", "/org/freedesktop/DBus",
                         "org.freedesktop.DBus", "ListActivatableNames", nullptr,
                         G_VARIANT_TYPE("(as)"), G_DBUS_CALL_FLAGS_NONE, t, c, on_activatable,
                         op.release());
}

void on_bus(GObject*, GAsyncResult* res, gpointer p) {
  std::unique_ptr<ProbeOp> op(static_cast<ProbeOp*>(p));
  g_autoptr(GError) err = nullptr;
  g_autoptr(GDBusConnection) bus = g_bus_get_finish(res, &err);
  // No session bus at all: nothing can hold a key for us.
  if (!bus) return op->reply(presence_of(Presence::Kind::Absent));
  GCancellable* c = op->cancellable;
  const int t = op->timeout_ms;
  g_dbus_connection_call(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                         "org.freedesktop.DBus", "NameHasOwner",
                         g_variant_new("(s)", kSecretsBusName), G_VARIANT_TYPE("(b)"),
                         G_DBUS_CALL_FLAGS_NONE, t, c, on_has_owner, op.release());
}

void start_probe(std::unique_ptr<ProbeOp> op) {
  GCancellable* c = op->cancellable;
  g_bus_get(G_BUS_TYPE_SESSION, c, on_bus, op.release());
}

// ---- Searching for the key ----

void on_secret(GObject* source, GAsyncResult* res, gpointer p) {
  std::unique_ptr<StepOp> op(static_cast<StepOp*>(p));
  g_autoptr(GError) err = nullptr;
  SecretValue* value =
      secret_service_get_secret_for_dbus_path_finish(SECRET_SERVICE(source), res, &err);
  if (value == nullptr) {
    if (err != nullptr) return op->reply(Step::fail(failed("the Secret Service failed", err)));
    // Locked again between the search and the read: never taken for "no key".
    Step s = Step::of(Step::Kind::Locked);
    s.locked = {op->path};
    return op->reply(std::move(s));
  }
  gsize len = 0;
  const gchar* text = secret_value_get(value, &len);
  Step out = Step::of(Step::Kind::Damaged);
  // A malformed item stays Damaged: it is never overwritten.
  if (auto bytes = base64_decode(std::string_view(text, len)); bytes && bytes->size() == kWrapKeyLen) {
    std::memcpy(out.key.bytes.data(), bytes->data(), kWrapKeyLen);
    out.kind = Step::Kind::Found;
    OPENSSL_cleanse(bytes->data(), bytes->size());
  }
  secret_value_unref(value);
  op->reply(out);
}

std::vector<std::string> strings_of(gchar** v) {
  std::vector<std::string> out;
  for (gchar** s = v; s != nullptr && *s != nullptr; ++s) out.emplace_back(*s);
  return out;
}

void on_search(GObject* source, GAsyncResult* res, gpointer p) {
  std::unique_ptr<StepOp> op(static_cast<StepOp*>(p));
  g_autoptr(GError) err = nullptr;
  g_auto(GStrv) unlocked = nullptr;
  g_auto(GStrv) locked = nullptr;
  if (!secret_service_search_for_dbus_paths_finish(SECRET_SERVICE(source), res, &unlocked, &locked,
                                                   &err)) {
    return op->reply(Step::fail(failed("the Secret Service failed", err)));
  }
  if (unlocked != nullptr && unlocked[0] != nullptr) {
    op->path = unlocked[0];
    GCancellable* c = op->cancellable;
    SecretService* service = op->service;
    const char* path = op->path.c_str();
    return secret_service_get_secret_for_dbus_path(service, path, c, on_secret, op.release());
  }
  if (locked != nullptr && locked[0] != nullptr) {
    Step s = Step::of(Step::Kind::Locked);
    s.locked = strings_of(locked);
    return op->reply(std::move(s));
  }
  op->reply(Step::of(Step::Kind::NotFound));
}

void start_search(std::unique_ptr<StepOp> op) {
  open_then(std::move(op), [](std::unique_ptr<StepOp> o) {
    GHashTable* attributes = attributes_of(o->item);
    GCancellable* c = o->cancellable;
    SecretService* service = o->service;
    const SecretSchema* schema = schema_of(o->item);
    secret_service_search_for_dbus_paths(service, schema, attributes, c, on_search, o.release());
    g_hash_table_unref(attributes);
  });
}

// ---- Is the default collection open for a new item? ----

void on_locked_property(GObject* source, GAsyncResult* res, gpointer p) {
  std::unique_ptr<StepOp> op(static_cast<StepOp*>(p));
  g_autoptr(GError) err = nullptr;
  g_autoptr(GVariant) v = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), res, &err);
  if (!v) return op->reply(Step::fail(failed("the Secret Service failed", err)));
  g_autoptr(GVariant) inner = nullptr;
  g_variant_get(v, "(v)", &inner);
  if (!g_variant_is_of_type(inner, G_VARIANT_TYPE_BOOLEAN) || !g_variant_get_boolean(inner)) {
    return op->reply(Step::of(Step::Kind::Found));
  }
  Step s = Step::of(Step::Kind::Locked);
  s.locked = {op->path};
  op->reply(std::move(s));
}

void on_alias(GObject* source, GAsyncResult* res, gpointer p) {
  std::unique_ptr<StepOp> op(static_cast<StepOp*>(p));
  g_autoptr(GError) err = nullptr;
  g_autofree gchar* path = secret_service_read_alias_dbus_path_finish(SECRET_SERVICE(source), res, &err);
  if (err != nullptr) return op->reply(Step::fail(failed("the Secret Service failed", err)));
  // No default collection: storing asks the service to make one.
  if (path == nullptr) return op->reply(Step::of(Step::Kind::Found));
  op->path = path;
  GDBusProxy* proxy = G_DBUS_PROXY(op->service);
  GCancellable* c = op->cancellable;
  const int t = op->timeout_ms;
  g_dbus_connection_call(g_dbus_proxy_get_connection(proxy), g_dbus_proxy_get_name(proxy), path,
                         "org.freedesktop.DBus.Properties", "Get",
                         g_variant_new("(ss)", "org.freedesktop.Secret.Collection", "Locked"),
                         G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, t, c, on_locked_property,
                         op.release());
}

void start_collection_check(std::unique_ptr<StepOp> op) {
  open_then(std::move(op), [](std::unique_ptr<StepOp> o) {
    GCancellable* c = o->cancellable;
    SecretService* service = o->service;
    secret_service_read_alias_dbus_path(service, "default", c, on_alias, o.release());
  });
}

// ---- Storing a new key ----

void on_store(GObject* source, GAsyncResult* res, gpointer p) {
  std::unique_ptr<StepOp> op(static_cast<StepOp*>(p));
  g_autoptr(GError) err = nullptr;
  if (!secret_service_store_finish(SECRET_SERVICE(source), res, &err)) {
    return op->reply(Step::fail(failed("the Secret Service did not store the key", err)));
  }
  op->reply(Step::of(Step::Kind::Found));
}

void start_store(std::unique_ptr<StepOp> op) {
  open_then(std::move(op), [](std::unique_ptr<StepOp> o) {
    GHashTable* attributes = attributes_of(o->item);
    // libsecret copies the secret here.
    SecretValue* value = secret_value_new(o->secret_text.c_str(), -1, "text/plain");
    OPENSSL_cleanse(o->secret_text.data(), o->secret_text.size());
    const std::string label = std::string(kItemLabel) + " (" + o->item.data_dir + ")";
    GCancellable* c = o->cancellable;
    SecretService* service = o->service;
    secret_service_store(service, data_dir_schema(), attributes, SECRET_COLLECTION_DEFAULT,
                         label.c_str(), value, c, on_store, o.release());
    secret_value_unref(value);
    g_hash_table_unref(attributes);
  });
}

// ---- Asking a locked keyring to unlock ----

struct UnlockOp {
  GCancellable* cancellable;  // a reference of our own
  std::vector<std::string> paths;
  SecretService* service = nullptr;
  ~UnlockOp() {
    if (service != nullptr) g_object_unref(service);
    g_object_unref(cancellable);
  }
};

void on_unlocked(GObject* source, GAsyncResult* res, gpointer p) {
  std::unique_ptr<UnlockOp> op(static_cast<UnlockOp*>(p));
  // Whatever the prompt's outcome, the waiting caller looks for itself.
  secret_service_unlock_dbus_paths_finish(SECRET_SERVICE(source), res, nullptr, nullptr);
}

void on_unlock_open(GObject*, GAsyncResult* res, gpointer p) {
  std::unique_ptr<UnlockOp> op(static_cast<UnlockOp*>(p));
  op->service = secret_service_open_finish(res, nullptr);
  if (op->service == nullptr) return;
  std::vector<const gchar*> paths;
  for (const auto& s : op->paths) paths.push_back(s.c_str());
  paths.push_back(nullptr);
  GCancellable* c = op->cancellable;
  SecretService* service = op->service;
  // libsecret copies the paths before this returns.
  secret_service_unlock_dbus_paths(service, paths.data(), c, on_unlocked, op.release());
}

// The service's unlock prompt for `paths`, for as long as this object
// lives; its end cancels the request, which dismisses a prompt still shown.
class UnlockPrompt {
 public:
  UnlockPrompt(DesktopThread& desktop, std::vector<std::string> paths)
      : desktop_(desktop), cancellable_(std::make_shared<GCancellable*>(nullptr)) {
    desktop_.post([c = cancellable_, paths = std::move(paths)]() mutable {
      *c = g_cancellable_new();
      auto* op = new UnlockOp{G_CANCELLABLE(g_object_ref(*c)), std::move(paths)};
      secret_service_open(SECRET_TYPE_SERVICE, nullptr, SECRET_SERVICE_NONE, op->cancellable,
                          on_unlock_open, op);
    });
  }
  UnlockPrompt(const UnlockPrompt&) = delete;
  UnlockPrompt& operator=(const UnlockPrompt&) = delete;
  ~UnlockPrompt() {
    desktop_.post([c = cancellable_] {
      if (*c == nullptr) return;
      g_cancellable_cancel(*c);
      g_object_unref(*c);
    });
  }

 private:
  DesktopThread& desktop_;
  std::shared_ptr<GCancellable*> cancellable_;  // touched on the desktop thread only
};

KeyLookup lookup_of(Step s) {
  KeyLookup out;
  switch (s.kind) {
    case Step::Kind::Found:
      out.kind = KeyLookup::Kind::Found;
      out.key = s.key;
      break;
    case Step::Kind::NotFound: out.kind = KeyLookup::Kind::NotFound; break;
    case Step::Kind::Damaged: out.kind = KeyLookup::Kind::Damaged; break;
    case Step::Kind::Locked:
      out.kind = KeyLookup::Kind::Unavailable;
      out.detail = kStayedLocked;
      break;
    case Step::Kind::Failed:
      out.kind = KeyLookup::Kind::Unavailable;
      out.detail = std::move(s.detail);
      break;
  }
  return out;
}

}  // namespace

Presence SecretServiceKeys::presence() {
  auto r = run_request<Presence>(desktop_, times_.request, start_probe);
  if (r) return std::move(*r);
  return presence_of(Presence::Kind::Failed, r.error().kind == DesktopError::Kind::Timeout
                                                 ? std::string("the session bus did not answer")
                                                 : r.error().text());
}

namespace {

// Repeats `attempt` while it finds something locked: the first time, the
// service is asked to unlock it (its prompt shows meanwhile); afterwards
// the lock is looked at every `poll`, so an unlock by any route counts,
// until `wait` has passed.
Step wait_unlocked(DesktopThread& desktop, const SecretServiceTimes& times,
                   const std::function<Step()>& attempt) {
  const auto deadline = std::chrono::steady_clock::now() + times.unlock;
  std::optional<UnlockPrompt> prompt;
  for (;;) {
    Step s = attempt();
    if (s.kind != Step::Kind::Locked) return s;
    if (!prompt) prompt.emplace(desktop, s.locked);
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return s;
    std::this_thread::sleep_for(
        std::min<std::chrono::steady_clock::duration>(times.unlock_poll, deadline - now));
  }
}

Step search(DesktopThread& desktop, std::chrono::milliseconds timeout, const KeyItem& item) {
  return step_of(run_request<Step>(desktop, timeout, [item](std::unique_ptr<StepOp> op) {
    op->item = item;
    start_search(std::move(op));
  }));
}

}  // namespace

KeyLookup SecretServiceKeys::find(const KeyItem& item) {
  return lookup_of(wait_unlocked(desktop_, times_, [&] { return search(desktop_, times_.request, item); }));
}

KeyLookup SecretServiceKeys::find_or_create(const std::string& data_dir) {
  const KeyItem item{false, data_dir};
  KeyLookup found = find(item);
  if (found.kind != KeyLookup::Kind::NotFound) return found;

  const Step collection = wait_unlocked(desktop_, times_, [&] {
    return step_of(run_request<Step>(desktop_, times_.request, start_collection_check));
  });
  if (collection.kind != Step::Kind::Found) return lookup_of(collection);

  // Shared with the desktop thread, which may run the request after a
  // time-out here.
  auto fresh = std::make_shared<WrapKey>();
  fill_random(fresh->bytes);
  const Step stored = step_of(
      run_request<Step>(desktop_, times_.request, [item, fresh](std::unique_ptr<StepOp> op) {
        op->item = item;
        op->secret_text = base64_encode(fresh->bytes);
        start_store(std::move(op));
      }));
  if (stored.kind != Step::Kind::Found) return lookup_of(stored);
  // Seal with what the keyring holds now, read back as any later start will.
  found = lookup_of(search(desktop_, times_.request, item));
  if (found.kind == KeyLookup::Kind::NotFound) {
    found.kind = KeyLookup::Kind::Unavailable;
    found.detail = "the Secret Service did not keep the key";
  }
  return found;
}

}  // namespace tavo::platform::linux_keys
