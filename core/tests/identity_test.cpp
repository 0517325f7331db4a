/*
 * Exercises load_or_create_identity and FileKeyProtector against real files in temporary
 * directories. Most identity tests create an identity, then damage, remove or keep its two files,
 * identity.crt and identity.key, and call the function again to compare the result, the error text
 * and what is left on disk. Sealing is done either by FileKeyProtector, whose wrapping key sits in
 * a file outside the data directory, or by a fake that has no key and can be told what unsealing
 * returns. OpenSSL reads the certificate back directly, so the field checks do not rest on the
 * code that wrote it.
 */
#include "tavo/identity.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <functional>
#include <thread>

#include "tavo/key_protector.hpp"
#include "temp_dir.hpp"

namespace tavo {
namespace {

using test::read_file;
using test::TempDir;

// Seals by reversing the bytes; lets a test decide what unsealing returns.
class FakeProtector final : public KeyProtector {
 public:
  // Handed out by unprotect once use_result is set. An empty Bytes stands for a seal that opens to
  // nothing, nullopt for one that does not open.
  std::optional<Bytes> unprotect_result;
  bool use_result = false;
  std::optional<Bytes> protect(std::span<const std::uint8_t> p) override {
    // Reversal is its own inverse, so unprotect undoes protect with the same expression: {1, 2, 3}
    // is stored as {3, 2, 1} and comes back as {1, 2, 3}.
    return Bytes(p.rbegin(), p.rend());
  }
  std::optional<Bytes> unprotect(std::span<const std::uint8_t> s) override {
    if (use_result) return unprotect_result;
    return Bytes(s.rbegin(), s.rend());
  }
};

// Keeps the permission bits together with setuid, setgid and sticky, so comparing with 0700 also
// shows that none of those three is set. If stat fails, the expectation records it and the test
// carries on.
mode_t mode_of(const std::filesystem::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// Owns the X509 parsed from DER bytes. x is null when they do not parse, so a test has to assert
// on it before use; X509_free accepts null, which lets the destructor run either way.
struct CertView {
  X509* x = nullptr;
  explicit CertView(const std::string& der) {
    // d2i_X509 moves the pointer it is given past the bytes it has read, so it gets this local
    // one.
    const auto* p = reinterpret_cast<const unsigned char*>(der.data());
    x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  }
  ~CertView() { X509_free(x); }
};

// Renders the time in UTC, so the expected text is the same in any local time zone and for both
// ASN.1 time encodings.
std::string asn1_time_text(const ASN1_TIME* t) {
  struct tm tm {};
  ASN1_TIME_to_tm(t, &tm);
  char buf[32];
  strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

TEST(Identity, CreatesCertificateWithTheExpectedFields) {
  TempDir dir;
  // Neither this folder nor the data directory exists yet; the first call has to create both.
  FileKeyProtector protector(dir / "config/tavo/identity-wrap.key");
  const auto data_dir = dir / "data/Tavo";
  // The non-ASCII letters and the dash make the common name check below depend on correct UTF-8
  // handling.
  const std::string name = "Zoë's PC — Büro";
  auto id = load_or_create_identity(data_dir, name, protector);
  ASSERT_TRUE(id) << id.error().text();

  EXPECT_EQ(mode_of(data_dir), 0700u);
  EXPECT_EQ(mode_of(data_dir / "identity.key"), 0600u);
  EXPECT_EQ(mode_of(dir / "config/tavo/identity-wrap.key"), 0600u);

  const std::string cert = read_file(data_dir / "identity.crt");
  EXPECT_EQ(Bytes(cert.begin(), cert.end()), id->cert_der);
  // The device id is the SHA-256 of the certificate file in lowercase hex, 32 bytes giving 64
  // characters. Any change to the certificate's bytes therefore changes the id.
  EXPECT_EQ(id->device_id, to_hex(sha256(cert)));
  EXPECT_EQ(id->device_id.size(), 64u);
  EXPECT_EQ(id->device_id.find_first_not_of("0123456789abcdef"), std::string::npos);
  const std::string sealed = read_file(data_dir / "identity.key");
  // The file must hold the sealed form; equal bytes would mean that the key was written without
  // going through the protector.
  EXPECT_NE(Bytes(sealed.begin(), sealed.end()), id->key_der);

  CertView c(cert);
  ASSERT_NE(c.x, nullptr);
  EXPECT_EQ(X509_get_version(c.x), X509_VERSION_3);
  EXPECT_EQ(X509_get_signature_nid(c.x), NID_ecdsa_with_SHA256);

  // This pointer belongs to the certificate and must not be freed, unlike priv at the end of the
  // test, which d2i_AutoPrivateKey allocates.
  EVP_PKEY* pub = X509_get0_pubkey(c.x);
  ASSERT_NE(pub, nullptr);
  EXPECT_EQ(EVP_PKEY_get_base_id(pub), EVP_PKEY_EC);
  char group[64] = {};
  EVP_PKEY_get_group_name(pub, group, sizeof group, nullptr);
  EXPECT_STREQ(group, "prime256v1");
  EXPECT_EQ(X509_verify(c.x, pub), 1);  // self-signed

  // A self-signed certificate has the same subject and issuer, so both names must hold exactly one
  // entry, the common name.
  for (X509_NAME* n : {X509_get_subject_name(c.x), X509_get_issuer_name(c.x)}) {
    ASSERT_EQ(X509_NAME_entry_count(n), 1);
    X509_NAME_ENTRY* e = X509_NAME_get_entry(n, 0);
    EXPECT_EQ(OBJ_obj2nid(X509_NAME_ENTRY_get_object(e)), NID_commonName);
    ASN1_STRING* s = X509_NAME_ENTRY_get_data(e);
    EXPECT_EQ(ASN1_STRING_type(s), V_ASN1_UTF8STRING);
    // ASN.1 strings carry their own length, so the text is built from pointer and length instead
    // of relying on a terminator.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)), ASN1_STRING_length(s)),
              name);
  }

  // Both ends of the validity are fixed and do not depend on the clock at creation, which is why
  // exact text can be compared.
  EXPECT_EQ(asn1_time_text(X509_get0_notBefore(c.x)), "2020-01-01 00:00:00");
  EXPECT_EQ(asn1_time_text(X509_get0_notAfter(c.x)), "2046-01-01 00:00:00");

  const ASN1_INTEGER* serial = X509_get0_serialNumber(c.x);
  // OpenSSL marks a negative value with a separate type, V_ASN1_NEG_INTEGER, so the type alone
  // shows the sign.
  EXPECT_EQ(ASN1_STRING_type(serial), V_ASN1_INTEGER);  // positive
  EXPECT_LE(ASN1_STRING_length(serial), 20);

  // The last argument starts the search before the first extension; a result of -1 means that no
  // such extension was found.
  EXPECT_EQ(X509_get_ext_by_NID(c.x, NID_subject_alt_name, -1), -1);
  // X509_get_ext_d2i returns a newly decoded structure that the caller frees, and null when the
  // extension is absent.
  auto* bc = static_cast<BASIC_CONSTRAINTS*>(X509_get_ext_d2i(c.x, NID_basic_constraints, nullptr, nullptr));
  ASSERT_NE(bc, nullptr);
  EXPECT_EQ(bc->ca, 0);
  BASIC_CONSTRAINTS_free(bc);
  // Without the extension this call returns UINT32_MAX, so equality shows that it is present and
  // that digital signature is the only usage set.
  EXPECT_EQ(X509_get_key_usage(c.x), static_cast<uint32_t>(KU_DIGITAL_SIGNATURE));
  auto* eku = static_cast<EXTENDED_KEY_USAGE*>(X509_get_ext_d2i(c.x, NID_ext_key_usage, nullptr, nullptr));
  ASSERT_NE(eku, nullptr);
  ASSERT_EQ(sk_ASN1_OBJECT_num(eku), 2);
  EXPECT_EQ(OBJ_obj2nid(sk_ASN1_OBJECT_value(eku, 0)), NID_server_auth);
  EXPECT_EQ(OBJ_obj2nid(sk_ASN1_OBJECT_value(eku, 1)), NID_client_auth);
  EXTENDED_KEY_USAGE_free(eku);

  // The unsealed key is the certificate's key.
  const unsigned char* kp = id->key_der.data();
  EVP_PKEY* priv = d2i_AutoPrivateKey(nullptr, &kp, static_cast<long>(id->key_der.size()));
  ASSERT_NE(priv, nullptr);
  EXPECT_EQ(EVP_PKEY_eq(priv, pub), 1);
  EVP_PKEY_free(priv);
}

TEST(Identity, SecondStartLoadsWithoutRewriting) {
  TempDir dir;
  FileKeyProtector protector(dir / "wrap.key");
  auto first = load_or_create_identity(dir / "d", "PC", protector);
  ASSERT_TRUE(first);
  struct stat before_crt {}, before_key {};
  ::stat((dir / "d/identity.crt").c_str(), &before_crt);
  ::stat((dir / "d/identity.key").c_str(), &before_key);

  // A new object makes the wrapping key come from the file, not from anything the first protector
  // may still hold in memory.
  FileKeyProtector again(dir / "wrap.key");
  // The different name has no effect on an existing identity: the unchanged device id proves that
  // the certificate, and the name in it, is still the first one.
  auto second = load_or_create_identity(dir / "d", "another name", again);
  ASSERT_TRUE(second) << second.error().text();
  EXPECT_EQ(second->device_id, first->device_id);
  EXPECT_EQ(second->key_der, first->key_der);

  struct stat after_crt {}, after_key {};
  ::stat((dir / "d/identity.crt").c_str(), &after_crt);
  ::stat((dir / "d/identity.key").c_str(), &after_key);
  // Two kinds of rewriting are caught here. A file replaced by a rename gets another inode, while
  // one written in place keeps its inode but gets a new modification time.
  EXPECT_EQ(after_crt.st_ino, before_crt.st_ino);
  EXPECT_EQ(after_key.st_ino, before_key.st_ino);
  EXPECT_EQ(after_crt.st_mtim.tv_nsec, before_crt.st_mtim.tv_nsec);
  EXPECT_EQ(after_key.st_mtim.tv_nsec, before_key.st_mtim.tv_nsec);
}

// The certificate is what peers know this device by: only a missing
// certificate (a first start that never finished) makes a new identity; a
// certificate whose key is gone is reported, and nothing is overwritten.
TEST(Identity, OnlyAMissingCertificateMakesANewIdentity) {
  {
    SCOPED_TRACE("key without certificate");
    TempDir dir;
    FakeProtector protector;
    auto first = load_or_create_identity(dir.path(), "PC", protector);
    ASSERT_TRUE(first);
    std::filesystem::remove(dir / "identity.crt");
    auto second = load_or_create_identity(dir.path(), "PC", protector);
    ASSERT_TRUE(second) << second.error().text();
    EXPECT_NE(second->device_id, first->device_id);
    EXPECT_EQ(to_hex(sha256(read_file(dir / "identity.crt"))), second->device_id);
    // A further call must load what was just written, which shows that the new certificate and the
    // key now on disk belong together.
    EXPECT_TRUE(load_or_create_identity(dir.path(), "PC", protector));
  }
  {
    SCOPED_TRACE("certificate without key");
    TempDir dir;
    FakeProtector protector;
    ASSERT_TRUE(load_or_create_identity(dir.path(), "PC", protector));
    const std::string cert = read_file(dir / "identity.crt");
    std::filesystem::remove(dir / "identity.key");
    auto r = load_or_create_identity(dir.path(), "PC", protector);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "stored identity is corrupt");
    // Keeping the old certificate matters because putting the lost key file back would make the
    // same device id usable again.
    EXPECT_EQ(read_file(dir / "identity.crt"), cert);
    EXPECT_FALSE(std::filesystem::exists(dir / "identity.key"));
  }
}

// A stored identity that does not hold together is reported, never replaced
// by a new device id; the files stay as they are.
TEST(Identity, CorruptStoredIdentity) {
  // The wrapping keys live in a directory of their own, so each case can use a fresh data
  // directory with the same wrapping key.
  TempDir keys;
  const std::filesystem::path wrap = keys / "wrap.key";
  const std::filesystem::path other_wrap = keys / "other.key";
  // The two texts tell the failing step apart. This one names the wrapping key file and is
  // expected when unsealing fails; the short one is expected when the key unseals but does not
  // fit, or when the certificate itself is bad.
  const std::string with_path = "stored identity is corrupt (" + wrap.string() + " cannot unseal it)";
  struct Case {
    const char* what;
    // Damages the identity in `dir`, made with the protector of `wrap`.
    std::function<void(const std::filesystem::path& dir)> damage;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"certificate of another identity",
       [&](const std::filesystem::path& dir) {
         // The same wrapping key is used for the other identity, so the stored key still unseals
         // and only the comparison between key and certificate can fail.
         FileKeyProtector p(wrap);
         ASSERT_TRUE(load_or_create_identity(dir / "other", "PC", p));
         std::filesystem::copy_file(dir / "other/identity.crt", dir / "identity.crt",
                                    std::filesystem::copy_options::overwrite_existing);
       },
       "stored identity is corrupt"},
      {"certificate signature with one byte changed",
       [](const std::filesystem::path& dir) {
         std::string cert = read_file(dir / "identity.crt");
         // The lengths inside the DER stay right and the public key is untouched, so the
         // certificate still parses and still matches the key. Only verifying the signature finds
         // the change.
         cert.back() = static_cast<char>(cert.back() ^ 0x01);  // the last byte of the ECDSA signature
         test::write_file(dir / "identity.crt", cert);
       },
       "stored identity is corrupt"},
      {"certificate that is not DER",
       [](const std::filesystem::path& dir) { test::write_file(dir / "identity.crt", "not a certificate"); },
       "stored identity is corrupt"},
      {"key sealed under another wrapping key",
       [&](const std::filesystem::path& dir) {
         // The swapped key file is intact but sealed under other.key, so the protector of wrap
         // cannot open it and the error names wrap.key.
         FileKeyProtector theirs(other_wrap);
         ASSERT_TRUE(load_or_create_identity(dir / "other", "PC", theirs));
         std::filesystem::copy_file(dir / "other/identity.key", dir / "identity.key",
                                    std::filesystem::copy_options::overwrite_existing);
       },
       with_path},
      {"garbage in the key file",
       [](const std::filesystem::path& dir) { test::write_file(dir / "identity.key", "garbage"); }, with_path},
      {"sealed garbage instead of a key",
       [&](const std::filesystem::path& dir) {
         FileKeyProtector p(wrap);
         // Sealed with the right wrapping key, so unsealing succeeds and the failure has to come
         // from reading the contents as a private key. That is why the short text is expected.
         const Bytes sealed = p.protect(Bytes{0x30, 0x03, 0x02, 0x01, 0x00}).value();
         test::write_file(dir / "identity.key", std::string(sealed.begin(), sealed.end()));
       },
       "stored identity is corrupt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    FileKeyProtector protector(wrap);
    ASSERT_TRUE(load_or_create_identity(dir.path(), "PC", protector));
    c.damage(dir.path());
    // The snapshot is taken after the damage and before the failing call, so the comparisons below
    // prove that the call leaves even damaged files alone.
    const std::string cert = read_file(dir / "identity.crt");
    const std::string key = read_file(dir / "identity.key");
    auto r = load_or_create_identity(dir.path(), "PC", protector);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, IdentityError::Kind::Corrupt);
    EXPECT_EQ(r.error().text(), c.text);
    EXPECT_EQ(read_file(dir / "identity.crt"), cert);
    EXPECT_EQ(read_file(dir / "identity.key"), key);
  }
}

TEST(Identity, Failures) {
  {
    SCOPED_TRACE("empty certificate file");
    TempDir dir;
    FakeProtector protector;
    ASSERT_TRUE(load_or_create_identity(dir.path(), "PC", protector));
    // An empty file still counts as an existing certificate, so it is reported as corrupt and does
    // not lead to a new identity.
    test::write_file(dir / "identity.crt", "");
    auto r = load_or_create_identity(dir.path(), "PC", protector);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "stored identity is corrupt");
  }
  {
    SCOPED_TRACE("key unseals to nothing, or does not unseal with a protector that names no key");
    TempDir dir;
    FakeProtector protector;
    ASSERT_TRUE(load_or_create_identity(dir.path(), "PC", protector));
    // Switched on after the identity has been created, so the files are intact and the failure
    // comes from the unsealing result alone.
    protector.use_result = true;
    for (const std::optional<Bytes>& result : {std::optional<Bytes>(Bytes{}), std::optional<Bytes>()}) {
      protector.unprotect_result = result;
      auto r = load_or_create_identity(dir.path(), "PC", protector);
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind, IdentityError::Kind::Corrupt);
      EXPECT_EQ(r.error().text(), "stored identity is corrupt");
    }
  }
  {
    SCOPED_TRACE("no wrapping key at all: nothing is created on unsealing");
    TempDir dir;
    FileKeyProtector mine(dir / "mine.key");
    ASSERT_TRUE(load_or_create_identity(dir / "d", "PC", mine));
    FileKeyProtector none(dir / "absent.key");
    auto r = load_or_create_identity(dir / "d", "PC", none);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "stored identity is corrupt (" + (dir / "absent.key").string() + " cannot unseal it)");
    // protect creates a missing wrapping key on first use, but unprotect must not: a new key could
    // not open an old seal.
    EXPECT_FALSE(std::filesystem::exists(dir / "absent.key"));
  }
  {
    SCOPED_TRACE("data directory blocked by a file");
    TempDir dir;
    // A regular file in place of a parent directory makes creating the folder fail even for root,
    // which permission bits would not.
    test::write_file(dir / "blocker", "x");
    FakeProtector protector;
    auto r = load_or_create_identity(dir / "blocker/Tavo", "PC", protector);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, IdentityError::Kind::Io);
    // rfind limited to position 0 is a prefix test; the rest of the message is left open.
    EXPECT_EQ(r.error().text().rfind("identity file problem: ", 0), 0u) << r.error().text();
  }
}

TEST(FileKeyProtector, SealsAndRefusesTampering) {
  TempDir dir;
  // The key's folder and its missing parents (~/.config/tavo) are private
  // whatever the umask.
  FileKeyProtector p(dir / "config/k/wrap.key");
  const Bytes secret = {1, 2, 3, 4, 5};
  // With no umask, the modes seen below are the ones the code asks for itself. The umask belongs
  // to the whole process, so it is put back before the first assertion can leave the test.
  const mode_t old_mask = ::umask(0);
  auto sealed = p.protect(secret);
  ::umask(old_mask);
  ASSERT_TRUE(sealed);
  EXPECT_EQ(read_file(dir / "config/k/wrap.key").size(), 32u);
  EXPECT_EQ(mode_of(dir / "config/k/wrap.key"), 0600u);
  EXPECT_EQ(mode_of(dir / "config"), 0700u);
  EXPECT_EQ(mode_of(dir / "config/k"), 0700u);
  EXPECT_EQ(p.unprotect(*sealed), secret);
  EXPECT_NE(*p.protect(secret), *sealed);  // fresh nonce every time

  // Flipping one bit in each byte in turn covers every part of the sealed data, and each change
  // must make unsealing fail, not return altered plaintext.
  for (std::size_t i = 0; i < sealed->size(); ++i) {
    Bytes bad = *sealed;
    bad[i] ^= 0x01;
    EXPECT_FALSE(p.unprotect(bad)) << "flipped byte " << i;
  }
  // Cutting off the last byte and passing no bytes at all must give nullopt as well.
  EXPECT_FALSE(p.unprotect(Bytes(sealed->begin(), sealed->end() - 1)));
  EXPECT_FALSE(p.unprotect({}));
}

TEST(FileKeyProtector, ConcurrentFirstUseAgreesOnOneKey) {
  TempDir dir;
  constexpr int kThreads = 8;
  std::vector<std::optional<Bytes>> sealed(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    // Each thread has its own protector, so they meet only at the key file. A thread that loses
    // the race must take over the key already stored; sealing with a key of its own would produce
    // data nobody can open later.
    threads.emplace_back([&, i] {
      FileKeyProtector p(dir / "wrap.key");
      // Each thread writes its own element of a vector sized beforehand, so no lock is needed; the
      // joins below come before any reading.
      sealed[i] = p.protect(Bytes{static_cast<std::uint8_t>(i)});
    });
  }
  for (auto& t : threads) t.join();
  // This protector gets its key from the file, so opening all eight results proves that they were
  // sealed with the stored key.
  FileKeyProtector reader(dir / "wrap.key");
  for (int i = 0; i < kThreads; ++i) {
    ASSERT_TRUE(sealed[i]);
    EXPECT_EQ(reader.unprotect(*sealed[i]), Bytes{static_cast<std::uint8_t>(i)});
  }
  // No temporary files are left next to the key.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
}

}  // namespace
}  // namespace tavo
