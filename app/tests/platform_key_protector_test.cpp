// Runs in a private session (scripts/test-session.sh): suite Keyring with a
// real gnome-keyring (login keyring password "tavo-test"); NoSecretService
// with a bus that has no Secret Service; SilentSecretService with one that
// never answers.
#include "platform/key_protector.hpp"

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <libsecret/secret.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <future>
#include <map>
#include <thread>

#include "tavo/crypto.hpp"
#include "tavo/data_dir_lock.hpp"
#include "tavo/identity.hpp"
#include "tavo/key_protector.hpp"
#include "temp_dir.hpp"

namespace tavo::platform {
namespace {

using namespace std::chrono_literals;
namespace stdfs = std::filesystem;

const Bytes kPlain = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
constexpr char kName[] = "Tavo Test PC";
// Has to match the password the session's login keyring was made with, or KeyringLock::unlock
// leaves the keyring locked.
constexpr char kKeyringPassword[] = "tavo-test";
// Compared as a whole, so it also checks that the error names the Secret Service, not a key file,
// as the place of the key.
constexpr char kKeyringCorrupt[] =
    "stored identity is corrupt (the key in the Secret Service cannot unseal it)";

// u8string() returns char8_t, which does not convert to std::string by itself, so the bytes are
// copied over.
std::string text_of(const stdfs::path& p) {
  const std::u8string s = p.u8string();
  return std::string(s.begin(), s.end());
}

std::string text_of(std::span<const std::uint8_t> b) { return std::string(b.begin(), b.end()); }

// Keys are tied to this form of the path. weakly_canonical resolves links and dots in the part
// that exists and accepts a missing rest, so two spellings of one folder lead to one key.
stdfs::path canonical_dir(const stdfs::path& p) { return stdfs::weakly_canonical(p); }

mode_t mode_of(const stdfs::path& p) {
  struct stat st{};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  // The mask drops the file type and keeps the permission bits, so a result can be compared with
  // 0600 or 0700. After a failed stat the zeroed struct gives 0.
  return st.st_mode & 07777;
}

stdfs::path key_folder() { return default_wrap_key_path().parent_path(); }

// The key file of a data directory, as its name is documented.
stdfs::path key_file_of(const stdfs::path& data_dir) {
  // The hash covers the bytes of the canonical path, so the name has a fixed length and no
  // separators whatever the folder is called. A moved or copied folder gets another name and so
  // finds no key.
  return key_folder() / ("identity-wrap-" + to_hex(sha256(canonical_dir(data_dir).native())) + ".key");
}

// The AES-GCM helpers take a span of exactly 32 bytes. The key must hold at least that many and
// must outlive the span, which only points into it; tests assert the size of keys read from the
// keyring first.
std::span<const std::uint8_t, 32> key_span(const Bytes& key) {
  return std::span<const std::uint8_t, 32>(key.data(), 32);
}

// Both identity files, to see that a failed start changed nothing.
std::map<std::string, std::string> identity_files(const stdfs::path& data_dir) {
  std::map<std::string, std::string> out;
  for (const char* name : {kIdentityCertFile, kIdentityKeyFile}) {
    // A missing file is left out of the map. Comparing two maps therefore shows files created,
    // deleted or changed, and an empty map means that neither file exists.
    if (stdfs::exists(data_dir / name)) out[name] = test::read_file(data_dir / name);
  }
  return out;
}

// A data directory with the data-directory lock held, as the app has it.
struct DataDir {
  explicit DataDir(stdfs::path p) : path(std::move(p)) {
    // The folder has to exist before it can be locked.
    stdfs::create_directories(path);
    auto l = lock_data_dir(path);
    EXPECT_TRUE(l);
    if (l) lock.emplace(std::move(*l));
  }
  stdfs::path path;
  // Held until the struct goes. Tests that copy a folder end the struct's scope first, so the
  // source is no longer locked while it is copied.
  std::optional<DataDirLock> lock;
};

// Stands for one start of the app: the thread and the protector are new in each call, so a key can
// only come from the keyring or a file, not from memory. The thread is declared first and so
// outlives the protector that uses it.
Expected<DeviceIdentity, std::string> load(const stdfs::path& data_dir, KeyProtectorOptions options = {}) {
  DesktopThread d;
  auto protector = make_key_protector(d, data_dir, options);
  return load_identity(data_dir, kName, *protector);
}

// Makes an identity in `data_dir` with a key file, then seals its key again
// as `blob_of(key_der)` says: a stored identity of any format.
void plant_identity(const stdfs::path& data_dir, const std::function<Bytes(const Bytes&)>& blob_of) {
  test::TempDir scratch;
  // This wrapping key lives in the scratch folder and goes with it. It serves only to get a valid
  // certificate and its private key, which `blob_of` then seals in its own way.
  FileKeyProtector file(scratch / "wrap.key");
  auto made = load_or_create_identity(data_dir, kName, file);
  ASSERT_TRUE(made) << made.error().text();
  const Bytes blob = blob_of(made->key_der);
  // Only the key file is replaced. The certificate stays, so the pair still matches once the new
  // blob is opened.
  test::write_file(data_dir / kIdentityKeyFile, text_of(blob));
}

// Builds the current blob format: the four characters TVW1, one letter for the store (S for the
// Secret Service, F for a key file), then the sealed bytes. Hence the tests compare the first 5
// bytes and open from offset 5.
Bytes with_store(char store, const Bytes& sealed) {
  Bytes out = {'T', 'V', 'W', '1', static_cast<std::uint8_t>(store)};
  out.insert(out.end(), sealed.begin(), sealed.end());
  return out;
}

// ---- The keyring as the test sees it (libsecret, D-Bus) ----

struct KeyringItem {
  std::string schema;
  // Empty for an item of the old schema, which has no data-dir attribute and served every folder.
  std::optional<std::string> data_dir;
  // Stays empty when the service returns no secret for the item or the secret is not valid base64.
  Bytes key;
};

// Has no data-dir attribute, unlike the current items. libsecret saves the schema's name as the
// attribute xdg:schema, by which the tests tell old items from new ones. The entry with a null
// name ends the attribute list.
const SecretSchema kLegacySchema = {"com.velk.tavo.IdentityWrapKey",
                                    SECRET_SCHEMA_NONE,
                                    {{"application", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                     {"purpose", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                     {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
                                    0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};

// One blocking call to the Secret Service, with 10 seconds to answer. `args` may be a fresh
// floating variant, which the call takes over; the result belongs to the caller. A failure or a
// reply of another type gives null and marks the test as failed.
GVariant* call_secrets(GDBusConnection* bus, const char* path, const char* iface, const char* method,
                       GVariant* args, const char* reply_type) {
  g_autoptr(GError) err = nullptr;
  GVariant* r = g_dbus_connection_call_sync(bus, "org.freedesktop.secrets", path, iface, method, args,
                                            G_VARIANT_TYPE(reply_type), G_DBUS_CALL_FLAGS_NONE, 10000,
                                            nullptr, &err);
  EXPECT_NE(r, nullptr) << method << ": " << (err ? err->message : "");
  return r;
}

constexpr char kService[] = "/org/freedesktop/secrets";
constexpr char kServiceIface[] = "org.freedesktop.Secret.Service";

// A session that passes secrets in the clear (this private bus only).
std::string plain_session(GDBusConnection* bus) {
  // Secrets are passed relative to a session. With the algorithm "plain" there is no key exchange,
  // so the input is an empty string and the first part of the reply is of no use.
  g_autoptr(GVariant) session = call_secrets(bus, kService, kServiceIface, "OpenSession",
                                             g_variant_new("(sv)", "plain", g_variant_new_string("")), "(vo)");
  const gchar* path = nullptr;
  g_autoptr(GVariant) ignored = nullptr;
  g_variant_get(session, "(v&o)", &ignored, &path);
  // `path` points into `session`. The returned string is copied from it before the variant is
  // freed.
  return path;
}

// Every unlocked item of ours in the keyring, read over D-Bus as any other
// program would.
std::vector<KeyringItem> keyring_items() {
  g_autoptr(GDBusConnection) bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  GVariantBuilder query;
  g_variant_builder_init(&query, G_VARIANT_TYPE("a{ss}"));
  g_variant_builder_add(&query, "{ss}", "application", "com.velk.tavo");
  g_variant_builder_add(&query, "{ss}", "purpose", "identity-key");
  g_autoptr(GVariant) found =
      call_secrets(bus, kService, kServiceIface, "SearchItems", g_variant_new("(a{ss})", &query), "(aoao)");
  // SearchItems answers with two lists, unlocked items and then locked ones. Only the first is
  // read, so with a locked keyring this function finds nothing.
  g_autoptr(GVariant) unlocked = g_variant_get_child_value(found, 0);
  const std::string session = plain_session(bus);
  g_autoptr(GVariant) secrets = call_secrets(bus, kService, kServiceIface, "GetSecrets",
                                             g_variant_new("(@aoo)", g_variant_ref(unlocked), session.c_str()),
                                             "(a{o(oayays)})");
  g_autoptr(GVariant) by_path = g_variant_get_child_value(secrets, 0);
  std::vector<KeyringItem> out;
  for (gsize i = 0; i < g_variant_n_children(unlocked); ++i) {
    const gchar* path = nullptr;
    g_variant_get_child(unlocked, i, "&o", &path);
    KeyringItem item;
    g_autoptr(GVariant) attrs_reply = call_secrets(
        bus, path, "org.freedesktop.DBus.Properties", "Get",
        g_variant_new("(ss)", "org.freedesktop.Secret.Item", "Attributes"), "(v)");
    g_autoptr(GVariant) attrs = nullptr;
    g_variant_get(attrs_reply, "(v)", &attrs);
    const gchar* value = nullptr;
    if (g_variant_lookup(attrs, "xdg:schema", "&s", &value)) item.schema = value;
    // The format "&s" lends a pointer into `attrs`; the assignment copies the text before `attrs`
    // goes at the end of the round.
    if (g_variant_lookup(attrs, "data-dir", "&s", &value)) item.data_dir = value;
    // Looked up by path, so the order in which the service lists the secrets does not matter.
    g_autoptr(GVariant) secret = g_variant_lookup_value(by_path, path, G_VARIANT_TYPE("(oayays)"));
    if (secret) {
      // The secret is a tuple of session, parameters, value and content type, so child 2 is the
      // value. In a plain session it needs no decryption.
      g_autoptr(GVariant) bytes = g_variant_get_child_value(secret, 2);
      gsize len = 0;
      const auto* data = static_cast<const char*>(g_variant_get_fixed_array(bytes, &len, 1));
      // The stored value is base64 text without a terminating zero, so its length goes along.
      // Decoding gives the raw 32-byte key.
      if (auto key = base64_decode(std::string_view(data, len))) item.key = *key;
    }
    out.push_back(std::move(item));
  }
  return out;
}

// Null when no item belongs to the folder. The pointer refers into `items`, so the vector must
// stay alive and unchanged while it is used. An item without a data-dir never matches, as an empty
// optional is not equal to any string.
const KeyringItem* item_for(const std::vector<KeyringItem>& items, const stdfs::path& data_dir) {
  for (const auto& i : items) {
    if (i.data_dir == text_of(canonical_dir(data_dir))) return &i;
  }
  return nullptr;
}

// Plants the single key that earlier versions shared between folders. The key goes in as base64
// because libsecret stores passwords as text, and the attribute list must end with a null pointer.
void store_legacy_item(const Bytes& key) {
  DesktopThread d;
  ASSERT_TRUE(d.call([&key] {
                 const std::string text = base64_encode(key);
                 return secret_password_store_sync(&kLegacySchema, SECRET_COLLECTION_DEFAULT, "old key",
                                                   text.c_str(), nullptr, nullptr, "application",
                                                   "com.velk.tavo", "purpose", "identity-key", nullptr);
               }, 10s).value());
}

// Locks the login keyring through the service's own Lock call and unlocks
// it with its password (gnome-keyring's interface for that), as a person
// would at the desktop's prompt.
class KeyringLock {
 public:
  KeyringLock() : bus_(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)) {
    // The collection is found through the alias "default", the one that store_legacy_item writes
    // to as well, so nothing depends on its path.
    g_autoptr(GVariant) alias =
        call_secrets(bus_, kService, kServiceIface, "ReadAlias", g_variant_new("(s)", "default"), "(o)");
    const gchar* path = nullptr;
    g_variant_get(alias, "(&o)", &path);
    collection_ = path;
    g_autoptr(GVariant) locked = call_secrets(bus_, kService, kServiceIface, "Lock",
                                              g_variant_new_parsed("([%o],)", collection_.c_str()), "(aoo)");
    // Lock may answer with a prompt instead of locking at once, so the state is read back before a
    // test relies on it.
    EXPECT_TRUE(is_locked());
  }
  // Opens the keyring again even when a test fails halfway, so that later tests in the session can
  // use it. After a test that has already called unlock() this is a second unlock, which has to
  // pass too.
  ~KeyringLock() {
    unlock();
    g_object_unref(bus_);
  }

  bool is_locked() {
    // Asks the service on each call, not a cached property, so the answer is the state right now.
    g_autoptr(GVariant) v = call_secrets(bus_, collection_.c_str(), "org.freedesktop.DBus.Properties", "Get",
                                         g_variant_new("(ss)", "org.freedesktop.Secret.Collection", "Locked"),
                                         "(v)");
    g_autoptr(GVariant) inner = nullptr;
    g_variant_get(v, "(v)", &inner);
    return g_variant_get_boolean(inner);
  }

  void unlock() {
    // The password has to name a session of the calling connection, so one is opened on `bus_` for
    // each unlock.
    const std::string session_path = plain_session(bus_);
    // The first byte array, the parameters, is empty because a plain session has none. The new
    // variant is floating, and the outer g_variant_new takes it over, so it is not freed here.
    GVariant* secret = g_variant_new(
        "(o@ay@ays)", session_path.c_str(), g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, "", 0, 1),
        g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, kKeyringPassword, std::strlen(kKeyringPassword), 1),
        "text/plain");
    g_autoptr(GVariant) done = call_secrets(
        bus_, kService, "org.gnome.keyring.InternalUnsupportedGuiltRiddenInterface",
        "UnlockWithMasterPassword", g_variant_new("(o@(oayays))", collection_.c_str(), secret), "()");
    EXPECT_FALSE(is_locked());
  }

 private:
  GDBusConnection* bus_;
  std::string collection_;
};

// Sees the Secret Service's Unlock calls that other connections make (the
// test bus lets any connection eavesdrop).
class UnlockCallWatch {
 public:
  UnlockCallWatch() {
    g_autoptr(GError) err = nullptr;
    // A connection of its own, not the shared one: the filter below swallows method calls, which
    // must not happen to the connection other code uses. The two flags make it log in and register
    // with the bus like any client.
    bus_ = g_dbus_connection_new_for_address_sync(
        std::getenv("DBUS_SESSION_BUS_ADDRESS"),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &err);
    EXPECT_NE(bus_, nullptr) << (err ? err->message : "");
    // Installed before the match rule, so that no call can arrive unfiltered. For the same reason
    // a test must build the watch before it starts the code that unlocks.
    filter_ = g_dbus_connection_add_filter(bus_, on_message, this, nullptr);
    g_autoptr(GVariant) r = g_dbus_connection_call_sync(
        bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "AddMatch",
        g_variant_new("(s)", "eavesdrop='true',type='method_call',interface='org.freedesktop.Secret.Service',"
                             "member='Unlock'"),
        nullptr, G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &err);
    EXPECT_NE(r, nullptr) << (err ? err->message : "");
  }
  ~UnlockCallWatch() {
    g_dbus_connection_remove_filter(bus_, filter_);
    g_dbus_connection_close_sync(bus_, nullptr, nullptr);
    g_object_unref(bus_);
  }

  // Polls every 20 ms, because the flag is set on another thread. The flag is never cleared, so
  // once a call was seen each later wait returns true at once.
  bool wait(std::chrono::milliseconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (!seen_.load()) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(20ms);
    }
    return true;
  }

 private:
  // Runs on GDBus's own thread. A filter owns the message it gets: it either returns it to pass it
  // on, as with replies and outgoing messages, or releases it and returns null to drop it.
  static GDBusMessage* on_message(GDBusConnection*, GDBusMessage* m, gboolean incoming, gpointer self) {
    if (!incoming || g_dbus_message_get_message_type(m) != G_DBUS_MESSAGE_TYPE_METHOD_CALL) return m;
    if (g_strcmp0(g_dbus_message_get_member(m), "Unlock") == 0) {
      static_cast<UnlockCallWatch*>(self)->seen_ = true;
    }
    // Someone else's call: never answered from here.
    g_object_unref(m);
    return nullptr;
  }

  GDBusConnection* bus_ = nullptr;
  guint filter_ = 0;
  // Written on GDBus's thread and read on the test's, hence atomic.
  std::atomic<bool> seen_{false};
};

// ---- Keyring ----

TEST(Keyring, EachDataFolderHasItsOwnKeyInTheKeyring) {
  test::TempDir root;
  const DataDir a(root / "a"), b(root / "b");
  Bytes sealed_a, sealed_b;
  {
    // The thread and both protectors end with this block, so what follows can only use keys that
    // were really stored.
    DesktopThread d;
    sealed_a = make_key_protector(d, a.path)->protect(kPlain).value();
    sealed_b = make_key_protector(d, b.path)->protect(kPlain).value();
  }
  EXPECT_EQ(text_of(std::span(sealed_a).first(5)), "TVW1S");
  EXPECT_EQ(text_of(std::span(sealed_b).first(5)), "TVW1S");
  // With a working keyring no copy of the key may be left on disk.
  EXPECT_FALSE(stdfs::exists(key_file_of(a.path)));

  const auto items = keyring_items();
  const KeyringItem* item_a = item_for(items, a.path);
  const KeyringItem* item_b = item_for(items, b.path);
  ASSERT_TRUE(item_a && item_b);
  EXPECT_EQ(item_a->schema, "com.velk.tavo.DataDirWrapKey");
  ASSERT_EQ(item_a->key.size(), 32u);
  ASSERT_EQ(item_b->key.size(), 32u);
  EXPECT_NE(item_a->key, item_b->key);
  // Each item's key is the one sealing its folder's blob.
  EXPECT_EQ(aes_gcm_open(key_span(item_a->key), std::span(sealed_a).subspan(5)), kPlain);

  // A later process opens each blob with its own folder's key only, and
  // sealing again keeps the stored keys.
  DesktopThread later;
  auto pa = make_key_protector(later, a.path);
  EXPECT_EQ(pa->unprotect(sealed_a), kPlain);
  EXPECT_FALSE(pa->unprotect(sealed_b));
  EXPECT_EQ(pa->key_location(), kSecretServiceKeyLocation);
  // Failing to open b's blob with a's key is a wrong key, not a store out of reach, so no reason
  // is recorded.
  EXPECT_EQ(pa->last_unavailable(), std::nullopt);
  ASSERT_TRUE(make_key_protector(later, b.path)->protect(kPlain));
  const auto again = keyring_items();
  EXPECT_EQ(again.size(), items.size());
  // Sealing again must reuse b's key. A new one would replace it and make the blob sealed before
  // impossible to open.
  EXPECT_EQ(item_for(again, b.path)->key, item_b->key);
}

TEST(Keyring, IdentityOpensOnTheNextStartAndNotInACopiedFolder) {
  test::TempDir root;
  std::string first_id;
  {
    // The block drops the folder's lock before the copy is made.
    const DataDir data(root / "data");
    auto made = load(data.path);
    ASSERT_TRUE(made) << made.error();
    first_id = made->device_id;
    EXPECT_EQ(test::read_file(data.path / kIdentityKeyFile).substr(0, 5), "TVW1S");
    auto loaded = load(data.path);
    ASSERT_TRUE(loaded) << loaded.error();
    EXPECT_EQ(loaded->device_id, first_id);
  }
  stdfs::copy(root / "data", root / "copy", stdfs::copy_options::recursive);
  // The lock file was copied along with the rest; it is removed so that the copy is locked with a
  // file of its own.
  stdfs::remove(root / "copy" / kDataDirLockFile);
  const DataDir copy(root / "copy");
  const auto before = identity_files(copy.path);
  auto loaded = load(copy.path);
  ASSERT_FALSE(loaded);
  // The copy's path has no key, and the header says the blob came from the keyring, so it counts
  // as corrupt. The folder must not be given a new identity over the old one.
  EXPECT_EQ(loaded.error(), kKeyringCorrupt);
  EXPECT_EQ(identity_files(copy.path), before);
  EXPECT_FALSE(stdfs::exists(key_file_of(root / "data")));
}

TEST(Keyring, BlobsOfEarlierVersionsStillOpen) {
  // Earlier versions sealed without a header, under one key in the keyring
  // or, made without a Secret Service, in identity-wrap.key.
  const Bytes keyring_key = random_bytes(32);
  store_legacy_item(keyring_key);
  test::TempDir root;
  const DataDir data(root / "data");
  DesktopThread d;
  auto p = make_key_protector(d, data.path);
  // A bare AES-GCM blob names no store, so the protector has to find the shared old key by itself.
  EXPECT_EQ(p->unprotect(aes_gcm_seal(key_span(keyring_key), kPlain)), kPlain);

  const Bytes file_old = FileKeyProtector(default_wrap_key_path()).protect(kPlain).value();
  // FileKeyProtector puts its own mark, TVK1, in front, which differs from the TVW1 of the current
  // format.
  EXPECT_EQ(text_of(std::span(file_old).first(4)), "TVK1");
  EXPECT_EQ(p->unprotect(file_old), kPlain);

  const Bytes other = random_bytes(32);
  // Sealed under a key that was never stored, so no store can open it.
  EXPECT_FALSE(p->unprotect(aes_gcm_seal(key_span(other), kPlain)));
  EXPECT_EQ(p->key_location(), kSecretServiceKeyLocation);
  // The old item is left alone, and new identities get an item of their own.
  ASSERT_TRUE(p->protect(kPlain));
  const auto items = keyring_items();
  ASSERT_NE(item_for(items, data.path), nullptr);
  EXPECT_NE(item_for(items, data.path)->key, keyring_key);
  // Searched by schema name, since item_for cannot find an item without a data-dir.
  const auto old = std::find_if(items.begin(), items.end(), [](const KeyringItem& i) {
    return i.schema == "com.velk.tavo.IdentityWrapKey";
  });
  ASSERT_NE(old, items.end());
  EXPECT_EQ(old->key, keyring_key);
  EXPECT_EQ(old->data_dir, std::nullopt);
  // This file lies in the session's configuration folder, not under `root`, so TempDir does not
  // remove it.
  stdfs::remove(default_wrap_key_path());
}

TEST(Keyring, ALockedKeyringUnlockedInTimeIsWaitedFor) {
  test::TempDir root;
  const DataDir data(root / "data");
  // The identity and its key are stored while the keyring is still open, so the later load only
  // has to read them.
  auto made = load(data.path);
  ASSERT_TRUE(made) << made.error();
  const auto before = identity_files(data.path);

  KeyringLock keyring;
  UnlockCallWatch watch;
  // load() blocks until the keyring opens, so it needs a thread of its own while this one plays
  // the person. The future waits in its destructor: if an assertion leaves the test early, load()
  // still runs to its end, which the 60 seconds bound.
  auto started = std::async(std::launch::async, [&] {
    return load(data.path, {.key_folder = {}, .unlock_timeout = 60s, .unlock_poll = 50ms});
  });
  // The protector asks the service to unlock (the desktop's prompt), and
  // the person answers it.
  ASSERT_TRUE(watch.wait(30s));
  // The prompt has been asked for but not answered, so the load must still be waiting 300 ms
  // later.
  EXPECT_EQ(started.wait_for(300ms), std::future_status::timeout);
  keyring.unlock();
  auto loaded = started.get();
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ(loaded->device_id, made->device_id);
  // The same files as before: waiting for the keyring must not end in a new identity.
  EXPECT_EQ(identity_files(data.path), before);
}

TEST(Keyring, AKeyringThatStaysLockedLeavesTheIdentityAlone) {
  test::TempDir root;
  const DataDir stored(root / "stored"), fresh(root / "fresh");
  // Needs the open keyring, so it comes before the lock. `fresh` stays without an identity for the
  // second half.
  ASSERT_TRUE(load(stored.path));
  const auto before = identity_files(stored.path);

  KeyringLock keyring;
  // Half a second with a check every 50 ms allows about ten looks at the keyring before giving up.
  const KeyProtectorOptions options{.key_folder = {}, .unlock_timeout = 500ms, .unlock_poll = 50ms};
  const std::string unavailable = "identity key unavailable: the keyring was not unlocked in time";
  auto loaded = load(stored.path, options);
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error(), unavailable);
  EXPECT_EQ(identity_files(stored.path), before);
  // A first start cannot store its key either, and writes nothing.
  auto made = load(fresh.path, options);
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error(), unavailable);
  // Neither file is written when the key cannot be stored, so a later start with an open keyring
  // begins from nothing, not from half an identity.
  EXPECT_TRUE(identity_files(fresh.path).empty());
}

// ---- No Secret Service ----

TEST(NoSecretService, EachDataFolderHasItsOwnPrivateKeyFile) {
  test::TempDir root;
  const DataDir a(root / "a"), b(root / "b");
  DesktopThread d;
  const Bytes sealed_a = make_key_protector(d, a.path)->protect(kPlain).value();
  const Bytes sealed_b = make_key_protector(d, b.path)->protect(kPlain).value();
  EXPECT_EQ(text_of(std::span(sealed_a).first(5)), "TVW1F");
  EXPECT_EQ(text_of(std::span(sealed_b).first(5)), "TVW1F");

  ASSERT_EQ(key_folder().parent_path(), stdfs::path(std::getenv("XDG_CONFIG_HOME")));
  // Only the owner may enter the folder or read the key files in it, here 0700 and 0600 exactly.
  EXPECT_EQ(mode_of(key_folder()), 0700u);
  for (const auto& dir : {a.path, b.path}) {
    ASSERT_TRUE(stdfs::exists(key_file_of(dir))) << key_file_of(dir);
    EXPECT_EQ(mode_of(key_file_of(dir)), 0600u);
  }
  EXPECT_NE(test::read_file(key_file_of(a.path)), test::read_file(key_file_of(b.path)));
  // The old shared file name is for reading old blobs; sealing must not create it.
  EXPECT_FALSE(stdfs::exists(default_wrap_key_path()));

  DesktopThread later;
  auto pa = make_key_protector(later, a.path);
  EXPECT_EQ(pa->unprotect(sealed_a), kPlain);
  EXPECT_FALSE(pa->unprotect(sealed_b));
  // The location is the path of the file itself, the same text that appears in the error when the
  // key cannot open a blob.
  EXPECT_EQ(pa->key_location(), text_of(key_file_of(a.path)));
  EXPECT_EQ(pa->last_unavailable(), std::nullopt);
}

TEST(NoSecretService, IdentityOpensOnTheNextStartAndNotInACopiedFolder) {
  test::TempDir root;
  {
    const DataDir data(root / "data");
    auto made = load(data.path);
    ASSERT_TRUE(made) << made.error();
    auto loaded = load(data.path);
    ASSERT_TRUE(loaded) << loaded.error();
    EXPECT_EQ(loaded->device_id, made->device_id);
  }
  stdfs::copy(root / "data", root / "copy", stdfs::copy_options::recursive);
  stdfs::remove(root / "copy" / kDataDirLockFile);
  const DataDir copy(root / "copy");
  auto loaded = load(copy.path);
  // The copy looks for a key file named after its own path, which does not exist. The blob's
  // letter F says it must have been a file, so this is corrupt, not unavailable.
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error(),
            "stored identity is corrupt (" + text_of(key_file_of(copy.path)) + " cannot unseal it)");
}

TEST(NoSecretService, BlobsOfEarlierVersionsOpenWithTheOldKeyFile) {
  test::TempDir root;
  const DataDir data(root / "data");
  // The sealing goes through the old default file, so the load below has to find that file and not
  // the folder's own.
  plant_identity(data.path, [](const Bytes& key_der) {
    return FileKeyProtector(default_wrap_key_path()).protect(key_der).value();
  });
  auto loaded = load(data.path);
  ASSERT_TRUE(loaded) << loaded.error();
  // Without its key the old blob may belong to a keyring that is not
  // running: unavailable, never a new identity.
  stdfs::remove(default_wrap_key_path());
  const auto before = identity_files(data.path);
  auto again = load(data.path);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "identity key unavailable: no Secret Service is running");
  EXPECT_EQ(identity_files(data.path), before);
}

TEST(NoSecretService, UnreachableKeysAreUnavailableAndDamagedBlobsCorrupt) {
  test::TempDir root;
  const DataDir data(root / "data");
  ASSERT_TRUE(load(data.path));
  const std::string blob = test::read_file(data.path / kIdentityKeyFile);
  ASSERT_EQ(blob.substr(0, 5), "TVW1F");
  const std::string key_file = text_of(key_file_of(data.path));
  std::string flipped = blob;
  // AES-GCM authenticates everything it sealed, so one changed bit makes opening fail. The header
  // is intact, which is why the error still names the key file.
  flipped.back() ^= 1;

  struct Case {
    const char* what;
    std::string blob;
    std::string error;
  };
  // The header decides the outcome. S points to a keyring that may come back, so the key is
  // unavailable; an unknown letter, a missing one or no header at all can never be opened and is
  // corrupt.
  const std::vector<Case> cases = {
      {"sealed in a keyring, with no Secret Service now", "TVW1S" + blob.substr(5),
       "identity key unavailable: no Secret Service is running"},
      {"an unknown store", "TVW1X" + blob.substr(5), "stored identity is corrupt"},
      {"a header alone", "TVW1", "stored identity is corrupt"},
      {"not a sealed key at all", std::string(60, 'x'), "stored identity is corrupt"},
      {"a flipped bit", flipped, "stored identity is corrupt (" + key_file + " cannot unseal it)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::write_file(data.path / kIdentityKeyFile, c.blob);
    // Taken after the case's blob is written, so it shows whether the failed load touched that
    // blob.
    const auto before = identity_files(data.path);
    auto loaded = load(data.path);
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error(), c.error);
    EXPECT_EQ(identity_files(data.path), before);
  }

  // A key file that cannot be read (a folder in its place).
  test::write_file(data.path / kIdentityKeyFile, blob);
  stdfs::remove(key_file_of(data.path));
  // A folder cannot be read as a file even by root, whom a mode of 0000 would not stop.
  stdfs::create_directory(key_file_of(data.path));
  const std::string unreadable = "identity key unavailable: cannot read " + key_file + ": not a regular file";
  auto loaded = load(data.path);
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error(), unreadable);
  EXPECT_EQ(test::read_file(data.path / kIdentityKeyFile), blob);
  // Nor can a first start with it.
  stdfs::remove(data.path / kIdentityKeyFile);
  stdfs::remove(data.path / kIdentityCertFile);
  auto made = load(data.path);
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error(), unreadable);
  // With no place to keep the key, a first start has to stop before writing either file.
  EXPECT_TRUE(identity_files(data.path).empty());
}

// Sets the immutable flag on a file or folder for the object's life: not
// even root may change its mode then. Empty where the file system has no
// such flag.
class Immutable {
 public:
  // Gives an empty result when the file cannot be opened or the flag cannot be set, which needs
  // support in the file system and the right privilege. In that case `f` still tries to clear the
  // flag as it goes.
  static std::optional<Immutable> set(const stdfs::path& p) {
    Immutable f(p);
    if (!f.change(true)) return std::nullopt;
    return f;
  }
  // Empties the source's path, so that only the last holder clears the flag. Without this the
  // local in set() would clear it on return.
  Immutable(Immutable&& o) noexcept : path_(std::exchange(o.path_, {})) {}
  Immutable& operator=(Immutable&&) = delete;
  ~Immutable() {
    if (!path_.empty()) change(false);
  }

 private:
  explicit Immutable(stdfs::path p) : path_(std::move(p)) {}
  bool change(bool on) {
    const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    int flags = 0;
    bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    // The flags are read, changed by one bit and written back, so that the others set on the file
    // survive. If reading failed, the write below is skipped.
    flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
    ok = ok && ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    ::close(fd);
    return ok;
  }
  stdfs::path path_;
};

// A wrapping key others can read is made private before it is used; one
// that cannot be made private is not used at all.
TEST(NoSecretService, AKeyOthersCanReadIsMadePrivateOrRefused) {
  test::TempDir root;
  const DataDir data(root / "data");
  auto made = load(data.path);
  ASSERT_TRUE(made) << made.error();
  const stdfs::path key_file = key_file_of(data.path);

  ASSERT_EQ(::chmod(key_folder().c_str(), 0755), 0);
  ASSERT_EQ(::chmod(key_file.c_str(), 0644), 0);
  // Loading tightens both modes and still opens the identity with the same key.
  auto loaded = load(data.path);
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ(loaded->device_id, made->device_id);
  EXPECT_EQ(mode_of(key_folder()), 0700u);
  EXPECT_EQ(mode_of(key_file), 0600u);

  // Before a first start too: the new key goes into a private folder.
  const DataDir fresh(root / "fresh");
  ASSERT_EQ(::chmod(key_folder().c_str(), 0775), 0);
  ASSERT_TRUE(load(fresh.path));
  EXPECT_EQ(mode_of(key_folder()), 0700u);

  for (const stdfs::path& exposed : {key_file, key_folder()}) {
    SCOPED_TRACE(exposed);
    // The mode is loosened before the flag is set, as chmod fails on an immutable file. The file
    // is tried first, then the folder; the successful load at the end of each round makes the pair
    // private again.
    ASSERT_EQ(::chmod(exposed.c_str(), stdfs::is_directory(exposed) ? 0755 : 0644), 0);
    std::optional<Immutable> stuck = Immutable::set(exposed);
    // Skipping ends the test here, but the repairs above have been checked by then.
    if (!stuck) GTEST_SKIP() << "no immutable files here";
    const auto before = identity_files(data.path);
    auto refused = load(data.path);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "identity key unavailable: " + text_of(exposed) + " is readable by other users");
    EXPECT_EQ(identity_files(data.path), before);
    // The flag has to go before the next load, which must be able to change the mode. That load
    // then shows that the refusal did no lasting harm.
    stuck.reset();
    ASSERT_TRUE(load(data.path));
  }
}

// ---- A Secret Service that never answers ----

TEST(SilentSecretService, UnavailableInTimeAndNothingWrittenOrReplaced) {
  test::TempDir root;
  const DataDir stored(root / "stored"), fresh(root / "fresh");
  plant_identity(stored.path, [](const Bytes& key_der) {
    // The sealing key is thrown away at once. The blob only needs a valid header that sends the
    // protector to the Secret Service, which never gets as far as giving a key.
    return with_store('S', aes_gcm_seal(key_span(random_bytes(32)), key_der));
  });
  const auto before = identity_files(stored.path);
  // Long enough for the session bus itself to answer under the sanitizers.
  const KeyProtectorOptions options{.key_folder = {}, .secret_service_timeout = 2s};
  const std::string unavailable = "identity key unavailable: the Secret Service did not answer";

  auto start = std::chrono::steady_clock::now();
  auto loaded = load(stored.path, options);
  // Well above the 2 seconds allowed, to leave room for a slow machine, but low enough to catch a
  // wait without a limit.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 6s);
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error(), unavailable);
  EXPECT_EQ(identity_files(stored.path), before);

  start = std::chrono::steady_clock::now();
  auto made = load(fresh.path, options);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 6s);
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error(), unavailable);
  EXPECT_TRUE(identity_files(fresh.path).empty());
  // Silence is not absence: the protector must not fall back to a key file, or the key would end
  // up outside a keyring that may only be slow. Not even the folder is made.
  EXPECT_FALSE(stdfs::exists(key_folder()));
}

}  // namespace
}  // namespace tavo::platform
