/*
 * Checks the TLS contexts built from device identities: which clients a server lets in, which
 * device id each side sees, and how unusable keys are reported. `handshake` runs `serve_one` and
 * `connect_one` together on one io_context over loopback. The `OpensslClient` fixture keeps
 * `serve_one` but puts the openssl command line program on the other side, which needs a second
 * thread. Outcomes travel back as plain structs, so a refusal is a value to compare and not an
 * exception.
 */
#include "tavo/tls.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdio>
#include <future>
#include <thread>

#include "tavo/frame.hpp"
#include "temp_dir.hpp"

namespace tavo {
namespace {

using asio::ip::tcp;
using test::TempDir;
using asio::experimental::as_tuple;

// Stores keys as they are, so the tests depend on no system key store.
class PlainProtector final : public KeyProtector {
 public:
  std::optional<Bytes> protect(std::span<const std::uint8_t> p) override { return Bytes(p.begin(), p.end()); }
  std::optional<Bytes> unprotect(std::span<const std::uint8_t> s) override { return Bytes(s.begin(), s.end()); }
};

// Each name gets its own folder below `dir`, which keeps the keys of the two sides apart.
DeviceIdentity make_identity(const TempDir& dir, const std::string& name) {
  PlainProtector p;
  auto id = load_or_create_identity(dir / name, name, p);
  EXPECT_TRUE(id);
  return *id;
}

// A self-signed certificate that expired long ago, with its key.
struct RawCert {
  Bytes cert_der;
  Bytes key_der;  // PKCS#8
};
RawCert make_expired_cert() {
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  X509* x = X509_new();
  X509_set_version(x, X509_VERSION_3);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 7);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(x), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("old"), -1, -1, 0);
  // The issuer is copied from the subject, so the name has to be complete by now.
  X509_set_issuer_name(x, X509_get_subject_name(x));
  ASN1_TIME_set_string_X509(X509_getm_notBefore(x), "20000101000000Z");
  ASN1_TIME_set_string_X509(X509_getm_notAfter(x), "20010101000000Z");
  X509_set_pubkey(x, key);
  // The signature covers all the fields set above, so signing comes last. Using the certificate's
  // own key makes it self-signed.
  X509_sign(x, key, EVP_sha256());
  RawCert out;
  // A null pointer makes i2d allocate the buffer, which is then ours to free. It is set to null
  // again before the second call, since i2d would otherwise write through the freed pointer.
  unsigned char* buf = nullptr;
  int len = i2d_X509(x, &buf);
  out.cert_der.assign(buf, buf + len);
  OPENSSL_free(buf);
  PKCS8_PRIV_KEY_INFO* p8 = EVP_PKEY2PKCS8(key);
  buf = nullptr;
  len = i2d_PKCS8_PRIV_KEY_INFO(p8, &buf);
  out.key_der.assign(buf, buf + len);
  OPENSSL_free(buf);
  PKCS8_PRIV_KEY_INFO_free(p8);
  X509_free(x);
  EVP_PKEY_free(key);
  return out;
}

// `peer_id` stays empty unless the handshake succeeded, and `error` is filled in when accepting or
// the handshake failed.
struct HandshakeResult {
  bool ok = false;
  std::optional<std::string> peer_id;
  std::string error;
};

// Accepts one connection on 127.0.0.1 and runs the server handshake on it.
asio::awaitable<HandshakeResult> serve_one(tcp::acceptor& acceptor, asio::ssl::context& ctx) {
  HandshakeResult r;
  auto [aec, sock] = co_await acceptor.async_accept(as_tuple(asio::use_awaitable));
  if (aec) {
    r.error = aec.message();
    co_return r;
  }
  // The PC's own socket on this side; Asio's SSL stream on the other.
  TlsSocket tls(std::move(sock), ctx);
  auto [hec] = co_await tls.async_handshake(asio::ssl::stream_base::server, as_tuple(asio::use_awaitable));
  if (hec) {
    r.error = hec.message();
    co_return r;
  }
  r.ok = true;
  r.peer_id = peer_device_id(tls);
  // Wait for the client to finish (it closes or sends something), so that a
  // client which only learns of a refusal on its first read sees it.
  char byte;
  // The outcome does not matter: a byte, an end or an error all mean that the client got far
  // enough. With `connect_one`, the first of its four zero bytes ends the wait.
  co_await tls.async_read_some(asio::buffer(&byte, 1), as_tuple(asio::use_awaitable));
  co_return r;
}

struct ClientResult {
  bool ok = false;
  std::optional<std::string> server_id;
  std::string error;
};

asio::awaitable<ClientResult> connect_one(tcp::endpoint ep, asio::ssl::context& ctx) {
  ClientResult r;
  asio::ssl::stream<tcp::socket> tls(co_await asio::this_coro::executor, ctx);
  auto [cec] = co_await tls.next_layer().async_connect(ep, as_tuple(asio::use_awaitable));
  if (cec) {
    r.error = cec.message();
    co_return r;
  }
  auto [hec] = co_await tls.async_handshake(asio::ssl::stream_base::client, as_tuple(asio::use_awaitable));
  if (hec) {
    r.error = hec.message();
    co_return r;
  }
  r.server_id = peer_device_id(tls);
  // A TLS 1.3 client learns of a refused certificate only when it reads.
  auto frame = std::string("\0\0\0\0", 4);
  // The length is given explicitly because a string built from the bare literal would stop at its
  // first zero and be empty. A successful write shows only that the bytes were sent, so `ok` here
  // does not prove that the server accepted the client; tests look at the server's result for
  // that.
  auto [wec, wn] = co_await asio::async_write(tls, asio::buffer(frame), as_tuple(asio::use_awaitable));
  r.ok = !wec;
  // The result is ignored, because `serve_one` returns after one byte without a shutdown of its
  // own.
  co_await tls.async_shutdown(as_tuple(asio::use_awaitable));
  co_return r;
}

std::pair<HandshakeResult, ClientResult> handshake(asio::ssl::context& server_ctx, asio::ssl::context& client_ctx) {
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  HandshakeResult server;
  ClientResult client;
  // If a coroutine throws, its result arrives default-constructed, with `ok` false, and so counts
  // as a failed handshake.
  asio::co_spawn(io, serve_one(acceptor, server_ctx), [&](std::exception_ptr, HandshakeResult r) { server = r; });
  asio::co_spawn(io, connect_one(acceptor.local_endpoint(), client_ctx),
                 [&](std::exception_ptr, ClientResult r) { client = r; });
  // One thread runs both sides in turn and returns when both are done, so the captured locals
  // outlive the coroutines and need no lock.
  io.run();
  return {server, client};
}

TEST(Tls, MutualHandshakeReportsBothDeviceIds) {
  TempDir dir;
  const DeviceIdentity pc = make_identity(dir, "pc");
  const DeviceIdentity phone = make_identity(dir, "phone");
  auto server_ctx = build_server_tls_config(pc);
  auto client_ctx = build_client_tls_config(phone);
  ASSERT_TRUE(server_ctx && client_ctx);
  auto [server, client] = handshake(**server_ctx, **client_ctx);
  ASSERT_TRUE(server.ok) << server.error;
  EXPECT_EQ(server.peer_id, phone.device_id);
  EXPECT_EQ(client.server_id, pc.device_id);

  // The same certificate from another connection gives the same id.
  auto [again, again_client] = handshake(**server_ctx, **client_ctx);
  EXPECT_EQ(again.peer_id, phone.device_id);
}

TEST(Tls, AnyCertificateIsAcceptedAndTheFirstOfAChainCounts) {
  TempDir dir;
  const DeviceIdentity pc = make_identity(dir, "pc");
  const DeviceIdentity other = make_identity(dir, "other");
  auto server_ctx = build_server_tls_config(pc);
  ASSERT_TRUE(server_ctx);

  const RawCert expired = make_expired_cert();
  // The id is computed from the expired certificate itself, so this identity is consistent and
  // only its validity period is unusual.
  DeviceIdentity old_device{expired.cert_der, expired.key_der, device_id_of(expired.cert_der)};
  auto client_ctx = build_client_tls_config(old_device);
  ASSERT_TRUE(client_ctx) << client_ctx.error();
  // Send a second, unrelated certificate after our own.
  const unsigned char* p = other.cert_der.data();
  // d2i_X509 moves the pointer it is given past the parsed bytes, so it gets a copy and not the
  // vector's own.
  X509* extra = d2i_X509(nullptr, &p, static_cast<long>(other.cert_der.size()));
  // On success the context owns `extra` and frees it, so it must not be freed here.
  ASSERT_EQ(SSL_CTX_add_extra_chain_cert((*client_ctx)->native_handle(), extra), 1);

  auto [server, client] = handshake(**server_ctx, **client_ctx);
  ASSERT_TRUE(server.ok) << server.error;
  // A device id is the hex SHA-256 of the certificate's DER bytes. Had the server looked at the
  // second certificate of the chain, it would have reported the id of `other`.
  EXPECT_EQ(server.peer_id, to_hex(sha256(expired.cert_der)));
}

TEST(Tls, RefusesOldProtocolsAndMissingCertificates) {
  TempDir dir;
  const DeviceIdentity pc = make_identity(dir, "pc");
  const DeviceIdentity phone = make_identity(dir, "phone");
  auto server_ctx = build_server_tls_config(pc);
  ASSERT_TRUE(server_ctx);
  {
    SCOPED_TRACE("TLS 1.2 only");
    auto client_ctx = build_client_tls_config(phone);
    ASSERT_TRUE(client_ctx);
    // Setting both bounds leaves TLS 1.2 as the only version the client offers, whatever range the
    // builder chose.
    SSL_CTX_set_min_proto_version((*client_ctx)->native_handle(), TLS1_2_VERSION);
    SSL_CTX_set_max_proto_version((*client_ctx)->native_handle(), TLS1_2_VERSION);
    auto [server, client] = handshake(**server_ctx, **client_ctx);
    EXPECT_FALSE(server.ok);
    // The client can be checked here too: without a common version its own handshake fails, unlike
    // with a missing certificate.
    EXPECT_FALSE(client.ok);
  }
  {
    SCOPED_TRACE("no client certificate");
    asio::ssl::context bare(asio::ssl::context::tls_client);
    // The client does not judge the server's certificate, so it is not the side that ends the
    // handshake.
    SSL_CTX_set_verify(bare.native_handle(), SSL_VERIFY_NONE, nullptr);
    // The server is the judge here: a TLS 1.3 client without a certificate
    // believes it connected until it reads the server's alert.
    auto [server, client] = handshake(**server_ctx, bare);
    EXPECT_FALSE(server.ok);
    EXPECT_FALSE(server.peer_id);
  }
}

TEST(Tls, DamagedKeyIsReportedByTheTlsLibrary) {
  TempDir dir;
  DeviceIdentity pc = make_identity(dir, "pc");
  // One value is not a DER key and the other is empty. Both must fail while the context is built,
  // before any connection, and with a message to show.
  for (Bytes bad : {Bytes{1, 2, 3}, Bytes{}}) {
    DeviceIdentity broken = pc;
    broken.key_der = bad;
    auto ctx = build_server_tls_config(broken);
    ASSERT_FALSE(ctx);
    EXPECT_FALSE(ctx.error().empty());
  }
  // A valid key that is not the certificate's.
  DeviceIdentity mismatched = pc;
  // This key parses without trouble, so it is found out only when it is compared with the
  // certificate.
  mismatched.key_der = make_identity(dir, "other").key_der;
  EXPECT_FALSE(build_server_tls_config(mismatched));
}

// The same refusals seen by a client we did not write.
class OpensslClient : public ::testing::Test {
 protected:
  // The identity holds DER, while the openssl program reads PEM files by default. `p` and `k` are
  // copies because the d2i calls advance them.
  void write_pem(const DeviceIdentity& id) {
    const unsigned char* p = id.cert_der.data();
    X509* x = d2i_X509(nullptr, &p, static_cast<long>(id.cert_der.size()));
    const unsigned char* k = id.key_der.data();
    EVP_PKEY* key = d2i_AutoPrivateKey(nullptr, &k, static_cast<long>(id.key_der.size()));
    FILE* f = std::fopen((dir_ / "c.pem").c_str(), "w");
    PEM_write_X509(f, x);
    std::fclose(f);
    f = std::fopen((dir_ / "k.pem").c_str(), "w");
    // Without a cipher the key is written unencrypted, so openssl does not stop to ask for a
    // passphrase.
    PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
    std::fclose(f);
    X509_free(x);
    EVP_PKEY_free(key);
  }

  // Returns what the server saw when openssl connected with `args`. std::system blocks this thread
  // until the program ends, so the server has to run on another one.
  HandshakeResult run(const std::string& args) {
    asio::io_context io;
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    std::promise<HandshakeResult> done;
    asio::co_spawn(io, serve_one(acceptor, **server_ctx_),
                   [&](std::exception_ptr, HandshakeResult r) { done.set_value(r); });
    std::thread t([&] { io.run(); });
    // With its input at /dev/null, s_client reaches the end of input right after connecting and
    // quits, which also ends the last read in `serve_one`.
    const std::string cmd = "openssl s_client -connect 127.0.0.1:" +
                            std::to_string(acceptor.local_endpoint().port()) + " " + args +
                            " </dev/null >/dev/null 2>&1";
    // The exit code is not used; the server's view decides.
    const int rc = std::system(cmd.c_str());
    (void)rc;
    auto fut = done.get_future();
    // If no client ever connects, the accept would wait forever. After 20 seconds `stop` makes
    // `run` return, so that the join below can finish.
    if (fut.wait_for(std::chrono::seconds(20)) != std::future_status::ready) io.stop();
    t.join();
    // `get` is called only when a result is there, as it would block otherwise. A run that was
    // stopped gives a default result with `ok` false.
    return fut.wait_for(std::chrono::seconds(0)) == std::future_status::ready ? fut.get() : HandshakeResult{};
  }

  void SetUp() override {
    pc_ = make_identity(dir_, "pc");
    phone_ = make_identity(dir_, "phone");
    server_ctx_ = build_server_tls_config(pc_);
    // A fatal failure in SetUp keeps the test body from running, so `run` can dereference the
    // context unchecked.
    ASSERT_TRUE(server_ctx_);
    write_pem(phone_);
  }

  TempDir dir_;
  DeviceIdentity pc_, phone_;
  // Holds an error until SetUp assigns the built context.
  Expected<TlsContext, std::string> server_ctx_ = unexpected(std::string());
};

TEST_F(OpensslClient, Tls13WithCertificateIsAccepted) {
  const std::string cert = " -cert " + (dir_ / "c.pem").string() + " -key " + (dir_ / "k.pem").string();
  auto r = run("-tls1_3" + cert);
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.peer_id, phone_.device_id);
}

TEST_F(OpensslClient, Tls12AndNoCertificateAreRefused) {
  const std::string cert = " -cert " + (dir_ / "c.pem").string() + " -key " + (dir_ / "k.pem").string();
  // Each run lacks just one thing: the first has a certificate but the old protocol, the second
  // the right protocol but no certificate.
  EXPECT_FALSE(run("-tls1_2" + cert).ok);
  EXPECT_FALSE(run("-tls1_3").ok);
}

}  // namespace
}  // namespace tavo
