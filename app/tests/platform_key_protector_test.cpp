// Runs in a private session (scripts/test-session.sh): suite Keyring with a
// real, unlocked gnome-keyring; NoSecretService with a bus that has no
// Secret Service; SilentSecretService with one that never answers.
#include "platform/key_protector.hpp"

#include <gtest/gtest.h>
#include <libsecret/secret.h>
#include <sys/stat.h>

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

const SecretSchema kSchema = {"com.velk.tavo.IdentityWrapKey",
                              SECRET_SCHEMA_NONE,
                              {{"application", SECRET_SCHEMA_ATTRIBUTE_STRING},
                               {"purpose", SECRET_SCHEMA_ATTRIBUTE_STRING},
                               {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
                              0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};

// The wrapping key as the keyring holds it (read on the desktop thread,
// where the libraries' state lives), or nullopt.
std::optional<Bytes> keyring_key(DesktopThread& d) {
  return d.call([] {
            gchar* text = secret_password_lookup_sync(&kSchema, nullptr, nullptr, "application",
                                                      "com.velk.tavo", "purpose", "identity-key",
                                                      nullptr);
            std::optional<Bytes> key;
            if (text != nullptr) key = base64_decode(text);
            secret_password_free(text);
            return key;
          }, 10s)
      .value();
}

void clear_keyring_key(DesktopThread& d) {
  ASSERT_TRUE(d.call([] {
    secret_password_clear_sync(&kSchema, nullptr, nullptr, "application", "com.velk.tavo",
                               "purpose", "identity-key", nullptr);
  }, 10s));
}

mode_t mode_of(const stdfs::path& p) {
  struct stat st{};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

std::string text_of(const stdfs::path& p) {
  const std::u8string s = p.u8string();
  return std::string(s.begin(), s.end());
}

// Creates an identity in `data`, loads it again with a fresh protector, then
// loads a copy of the folder with `other` (which holds another wrapping key).
void identity_round_trip(const stdfs::path& data, KeyProtectorOptions options,
                         const std::function<void(DesktopThread&)>& make_other_key,
                         const std::function<std::string(const stdfs::path&)>& other_location) {
  std::string first_id;
  {
    auto lock = lock_data_dir(data);
    ASSERT_TRUE(lock);
    DesktopThread d;
    auto protector = make_key_protector(d, options);
    auto created = load_or_create_identity(data, "Tavo Test PC", *protector);
    ASSERT_TRUE(created) << created.error().text();
    first_id = created->device_id;
  }
  {
    auto lock = lock_data_dir(data);
    ASSERT_TRUE(lock);
    DesktopThread d;
    auto protector = make_key_protector(d, options);
    auto loaded = load_or_create_identity(data, "Tavo Test PC", *protector);
    ASSERT_TRUE(loaded) << loaded.error().text();
    EXPECT_EQ(loaded->device_id, first_id);
  }
  test::TempDir elsewhere;
  const stdfs::path copy = elsewhere / "copied-data";
  stdfs::copy(data, copy, stdfs::copy_options::recursive);
  stdfs::remove(copy / kDataDirLockFile);
  auto lock = lock_data_dir(copy);
  ASSERT_TRUE(lock);
  DesktopThread d;
  make_other_key(d);
  options.wrap_key_file = elsewhere / "other-wrap.key";
  FileKeyProtector(options.wrap_key_file).protect(kPlain).value();  // a key of its own
  auto protector = make_key_protector(d, options);
  auto loaded = load_or_create_identity(copy, "Tavo Test PC", *protector);
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().text(),
            "stored identity is corrupt (" + other_location(options.wrap_key_file) +
                " cannot unseal it)");
}

TEST(Keyring, KeyLivesInTheKeyringAndOpensInALaterProcess) {
  DesktopThread d;
  Bytes sealed;
  {
    auto p = make_key_protector(d);
    auto s = p->protect(kPlain);
    ASSERT_TRUE(s);
    sealed = *s;
  }
  EXPECT_NE(sealed, kPlain);
  EXPECT_FALSE(stdfs::exists(default_wrap_key_path()));
  const auto key = keyring_key(d);
  ASSERT_TRUE(key);
  ASSERT_EQ(key->size(), 32u);
  // That key is the one sealing: the blob opens with it directly.
  EXPECT_EQ(aes_gcm_open(std::span<const std::uint8_t, 32>(key->data(), 32), sealed), kPlain);

  DesktopThread later;
  auto p2 = make_key_protector(later);
  EXPECT_EQ(p2->unprotect(sealed), kPlain);
  // Sealing again reuses the stored key instead of replacing it.
  ASSERT_TRUE(p2->protect(kPlain));
  EXPECT_EQ(keyring_key(later), key);
}

TEST(Keyring, ForeignBlobsDoNotUnsealAndNameTheKeyring) {
  DesktopThread d;
  auto p = make_key_protector(d);
  ASSERT_TRUE(p->protect(kPlain));
  Bytes other_key = random_bytes(32);
  const Bytes foreign = aes_gcm_seal(std::span<const std::uint8_t, 32>(other_key.data(), 32), kPlain);
  EXPECT_FALSE(p->unprotect(foreign));
  EXPECT_EQ(p->key_location(), kSecretServiceKeyLocation);
  Bytes damaged = *p->protect(kPlain);
  damaged.back() ^= 1;
  EXPECT_FALSE(p->unprotect(damaged));
  EXPECT_FALSE(p->unprotect(Bytes{}));
}

TEST(Keyring, IdentityMadeWithAKeyFileStillOpens) {
  // Made in a session without a Secret Service, opened in one with it.
  test::TempDir dir;
  FileKeyProtector file(dir / "wrap.key");
  const auto sealed = file.protect(kPlain);
  ASSERT_TRUE(sealed);
  DesktopThread d;
  auto p = make_key_protector(d, {.wrap_key_file = dir / "wrap.key"});
  EXPECT_EQ(p->unprotect(*sealed), kPlain);
}

TEST(Keyring, IdentityEndToEnd) {
  test::TempDir dir;
  identity_round_trip(dir / "data", {}, clear_keyring_key,
                      [](const stdfs::path&) { return std::string(kSecretServiceKeyLocation); });
  EXPECT_FALSE(stdfs::exists(default_wrap_key_path()));
}

TEST(NoSecretService, KeyFileIsPrivateAndOutsideTheDataFolder) {
  const stdfs::path key_file = default_wrap_key_path();
  ASSERT_EQ(key_file.parent_path().parent_path(), stdfs::path(std::getenv("XDG_CONFIG_HOME")));
  DesktopThread d;
  auto p = make_key_protector(d);
  const auto sealed = p->protect(kPlain);
  ASSERT_TRUE(sealed);
  ASSERT_TRUE(stdfs::exists(key_file));
  EXPECT_EQ(mode_of(key_file), 0600u);
  EXPECT_EQ(mode_of(key_file.parent_path()), 0700u);

  DesktopThread later;
  auto p2 = make_key_protector(later);
  EXPECT_EQ(p2->unprotect(*sealed), kPlain);
  Bytes other_key = random_bytes(32);
  EXPECT_FALSE(
      p2->unprotect(aes_gcm_seal(std::span<const std::uint8_t, 32>(other_key.data(), 32), kPlain)));
  EXPECT_EQ(p2->key_location(), text_of(key_file));
}

TEST(NoSecretService, IdentityEndToEnd) {
  test::TempDir dir;
  identity_round_trip(dir / "data", {.wrap_key_file = dir / "wrap.key"}, [](DesktopThread&) {},
                      text_of);
}

TEST(SilentSecretService, FailsInTimeAndNeverFallsBackToAFile) {
  DesktopThread d;
  auto p = make_key_protector(d, {.wrap_key_file = {}, .secret_service_timeout = 300ms});
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(p->protect(kPlain));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_FALSE(stdfs::exists(default_wrap_key_path()));
  EXPECT_FALSE(p->unprotect(Bytes(40, 1)));
  EXPECT_EQ(p->key_location(), kSecretServiceSilentLocation);
}

}  // namespace
}  // namespace tavo::platform
