#include "tavo/identity.hpp"

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>

#include "os.hpp"
#include "openssl_util.hpp"
#include "tavo/durable_file.hpp"

namespace tavo {
namespace {

// Fixed validity: peers never check dates, and fixed dates keep the
// certificate independent of a wrong clock at first start.
constexpr char kNotBefore[] = "20200101000000Z";
constexpr char kNotAfter[] = "20460101000000Z";
constexpr std::size_t kSerialLen = 20;
// A certificate or a sealed key is a few hundred bytes; a file far larger
// is not one, and is not read whole.
constexpr std::size_t kMaxIdentityFileSize = 64 * 1024;

IdentityError generate_error(std::string_view what) {
  return {IdentityError::Kind::Generate, std::string(what) + openssl_error_suffix()};
}

IdentityError io_error(const std::error_code& ec) { return {IdentityError::Kind::Io, ec.message()}; }
IdentityError io_error(const ReadError& e) { return {IdentityError::Kind::Io, e.text()}; }

IdentityError corrupt(std::string key_location = {}) {
  return {IdentityError::Kind::Corrupt, std::move(key_location)};
}

// The certificate parses, is signed by its own key and that key is `key_der`'s.
bool belong_together(std::span<const std::uint8_t> cert_der, std::span<const std::uint8_t> key_der) {
  const unsigned char* c = cert_der.data();
  X509Ptr cert(d2i_X509(nullptr, &c, static_cast<long>(cert_der.size())));
  if (!cert || c != cert_der.data() + cert_der.size()) return false;
  const unsigned char* k = key_der.data();
  EvpPkeyPtr key(d2i_AutoPrivateKey(nullptr, &k, static_cast<long>(key_der.size())));
  if (!key || k != key_der.data() + key_der.size()) return false;
  EVP_PKEY* pub = X509_get0_pubkey(cert.get());
  const bool ok = pub != nullptr && X509_verify(cert.get(), pub) == 1 && X509_check_private_key(cert.get(), key.get()) == 1;
  ERR_clear_error();
  return ok;
}

bool add_extension(X509* cert, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (ext == nullptr) return false;
  const bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

struct NewIdentity {
  Bytes cert_der;
  Bytes key_der;
};

Expected<NewIdentity, IdentityError> generate(std::string_view device_name) {
  ERR_clear_error();
  EvpPkeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  if (!key) return unexpected(generate_error("key generation"));

  X509Ptr cert(X509_new());
  if (!cert || X509_set_version(cert.get(), X509_VERSION_3) != 1) {
    return unexpected(generate_error("certificate allocation"));
  }

  // Positive, exactly 20 bytes: top bit clear, next bit set.
  std::uint8_t serial[kSerialLen];
  fill_random(serial);
  serial[0] = static_cast<std::uint8_t>((serial[0] & 0x7f) | 0x40);
  BignumPtr serial_bn(BN_bin2bn(serial, sizeof serial, nullptr));
  if (!serial_bn || BN_to_ASN1_INTEGER(serial_bn.get(), X509_get_serialNumber(cert.get())) == nullptr) {
    return unexpected(generate_error("serial number"));
  }

  // A single commonName, written as UTF8String whatever the letters.
  X509_NAME* name = X509_get_subject_name(cert.get());
  if (X509_NAME_add_entry_by_NID(name, NID_commonName, V_ASN1_UTF8STRING,
                                 reinterpret_cast<const unsigned char*>(device_name.data()),
                                 static_cast<int>(device_name.size()), -1, 0) != 1 ||
      X509_set_issuer_name(cert.get(), name) != 1) {
    return unexpected(generate_error("certificate name"));
  }

  if (ASN1_TIME_set_string_X509(X509_getm_notBefore(cert.get()), kNotBefore) != 1 ||
      ASN1_TIME_set_string_X509(X509_getm_notAfter(cert.get()), kNotAfter) != 1) {
    return unexpected(generate_error("certificate validity"));
  }
  if (X509_set_pubkey(cert.get(), key.get()) != 1) return unexpected(generate_error("public key"));

  if (!add_extension(cert.get(), NID_basic_constraints, "critical,CA:FALSE") ||
      !add_extension(cert.get(), NID_key_usage, "critical,digitalSignature") ||
      !add_extension(cert.get(), NID_ext_key_usage, "serverAuth,clientAuth")) {
    return unexpected(generate_error("certificate extensions"));
  }
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) <= 0) {
    return unexpected(generate_error("certificate signature"));
  }

  NewIdentity out;
  out.cert_der = der_of(cert.get());
  Pkcs8Ptr p8(EVP_PKEY2PKCS8(key.get()));
  if (!p8) return unexpected(generate_error("private key encoding"));
  unsigned char* buf = nullptr;
  const int len = i2d_PKCS8_PRIV_KEY_INFO(p8.get(), &buf);
  if (len <= 0) return unexpected(generate_error("private key encoding"));
  out.key_der.assign(buf, buf + len);
  OPENSSL_clear_free(buf, static_cast<std::size_t>(len));
  if (out.cert_der.empty()) return unexpected(generate_error("certificate encoding"));
  return out;
}

}  // namespace

std::string IdentityError::text() const {
  switch (kind) {
    case Kind::Generate:
      return "certificate generation failed: " + detail;
    case Kind::Io:
      return "identity file problem: " + detail;
    case Kind::Corrupt:
      break;
  }
  if (!detail.empty()) return "stored identity is corrupt (" + detail + " cannot unseal it)";
  return "stored identity is corrupt";
}

std::string device_id_of(std::span<const std::uint8_t> cert_der) { return to_hex(sha256(cert_der)); }

Expected<DeviceIdentity, IdentityError> load_or_create_identity(
    const std::filesystem::path& data_dir, std::string_view device_name, KeyProtector& protector) {
  if (auto made = create_folders(data_dir, kPrivateFolderMode); !made) return unexpected(io_error(made.error()));

  const std::filesystem::path cert_path = data_dir / kIdentityCertFile;
  const std::filesystem::path key_path = data_dir / kIdentityKeyFile;

  auto cert_present = os::file_present(cert_path);
  if (!cert_present) return unexpected(io_error(cert_present.error()));
  auto key_present = os::file_present(key_path);
  if (!key_present) return unexpected(io_error(key_present.error()));

  // Key first, certificate last is the order of creation, so a key without a
  // certificate is a first start that was cut short: nothing identifies this
  // device by that key yet, and a new identity replaces it. A certificate
  // without its key is this device's id with the key lost; making a new one
  // would silently unpair every device, so that is reported instead.
  if (*cert_present && !*key_present) return unexpected(corrupt());

  if (*cert_present) {
    auto cert_text = read_file_bounded(cert_path, kMaxIdentityFileSize);
    if (!cert_text) return unexpected(io_error(cert_text.error()));
    auto sealed = read_file_bounded(key_path, kMaxIdentityFileSize);
    if (!sealed) return unexpected(io_error(sealed.error()));
    Bytes cert(cert_text->begin(), cert_text->end());
    auto key = protector.unprotect(Bytes(sealed->begin(), sealed->end()));
    if (!key) return unexpected(corrupt(protector.key_location().value_or(std::string())));
    if (cert.empty() || key->empty() || !belong_together(cert, *key)) return unexpected(corrupt());
    DeviceIdentity id;
    id.device_id = device_id_of(cert);
    id.cert_der = std::move(cert);
    id.key_der = std::move(*key);
    return id;
  }

  auto made = generate(device_name);
  if (!made) return unexpected(std::move(made).error());
  auto sealed = protector.protect(made->key_der);
  if (!sealed) return unexpected(IdentityError{IdentityError::Kind::Corrupt, {}});

  // Key first, then certificate. Each is replaced atomically, so an
  // interrupted first start never leaves a torn file that would be loaded as
  // this device's identity next time.
  if (auto w = replace_file_durably(key_path, *sealed, 0600); !w) {
    return unexpected(io_error(w.error()));
  }
  if (auto w = replace_file_durably(cert_path, made->cert_der, 0600); !w) {
    return unexpected(io_error(w.error()));
  }

  DeviceIdentity id;
  id.device_id = device_id_of(made->cert_der);
  id.cert_der = std::move(made->cert_der);
  id.key_der = std::move(made->key_der);
  return id;
}

}  // namespace tavo
