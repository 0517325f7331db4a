// Pairing end to end over TLS: the device library's initiator against the
// real Server, and the refusals, driven message by message.
#include "harness.hpp"
#include "pairing.hpp"
#include "tavo/pairing.hpp"
#include "tavo/trust_store.hpp"

namespace tavo::test {
namespace {

using PairResult = Expected<device::PairedPc, std::string>;

// Runs one pairing attempt with the device library on a fresh connection,
// which stays open (registered) until `keep` goes away.
struct Attempt {
  // Declared before conn so that it is destroyed after it.
  Runtime runtime{1};
  std::unique_ptr<device::PcConnection> conn;
  PairResult result = unexpected(std::string("not run"));

  // Blocks until the attempt has ended, so result is final once the object exists. A failed open
  // lands in result like a refused pairing does; running out of time throws instead.
  Attempt(Pc& pc, const DeviceIdentity& id, const std::string& name,
          std::function<asio::awaitable<PairResult>(device::PcConnection&, Hello)> pair) {
    conn = std::make_unique<device::PcConnection>(runtime.executor(), *device::client_context(id));
    const Hello hello = device::device_hello(id, name, "android", {"clipboard.text"});
    result = runtime.run([&]() -> asio::awaitable<PairResult> {
      auto opened = co_await conn->open("127.0.0.1", pc.port());
      if (!opened) co_return unexpected(opened.error());
      co_return co_await pair(*conn, hello);
    }());
  }
  // Ending the object's scope is what disconnects the device, so tests place their braces where
  // they want PeerDisconnected to happen.
  ~Attempt() {
    runtime.run([](device::PcConnection* c) -> asio::awaitable<void> {
      c->close();
      co_return;
    }(conn.get()));
  }
};

// The port comes from the running server because Pc asks for port 0 by default and the system
// picks one.
std::string uri_for(Pc& pc, const PairingSession& session) {
  return pairing_uri(session, pc.identity().device_id, "Test PC", pc.port(), {"127.0.0.1"});
}

TEST(PairingFlow, ByUriThenReconnectAsPaired) {
  Pc pc;
  auto session = pc.server().open_pairing_session(std::chrono::seconds(120));
  auto uri = device::parse_pairing_uri(uri_for(pc, *session));
  ASSERT_TRUE(uri);
  EXPECT_EQ(uri->name, "Test PC");
  EXPECT_EQ(uri->hosts, std::vector<std::string>{"127.0.0.1"});

  Phone phone("Pixel");
  {
    // The Attempt makes its own connection and borrows only the phone's identity. The same
    // certificate then lets phone reconnect below as the device that was paired.
    Attempt a(pc, phone.identity(), "Pixel", [&](device::PcConnection& c, Hello h) -> asio::awaitable<PairResult> {
      co_return co_await device::pair_by_proof(c, h, *uri);
    });
    ASSERT_TRUE(a.result) << a.result.error();
    EXPECT_EQ(a.result->id, pc.identity().device_id);
    EXPECT_EQ(a.result->name, "Test PC");
    EXPECT_EQ(pc.expect_event<event::Paired>().hello.name, "Pixel");
    EXPECT_EQ(pc.expect_event<event::PeerConnected>().hello.device_id, phone.id());
    auto trusted = pc.trust().list();
    ASSERT_EQ(trusted.size(), 1u);
    EXPECT_EQ(trusted[0].id, phone.id());
    EXPECT_EQ(trusted[0].name, "Pixel");
    EXPECT_EQ(trusted[0].platform, "android");
    EXPECT_FALSE(pc.server().current_pairing_session());  // slot emptied
  }
  pc.expect_event<event::PeerDisconnected>();
  ASSERT_TRUE(phone.connect_and_hello(pc));  // no pairing the second time
  pc.expect_event<event::PeerConnected>();
}

// Unlike the URI, the code carries no device id, so comparing the returned id shows that the
// exchange itself delivered it.
TEST(PairingFlow, ByCode) {
  Pc pc;
  auto session = pc.server().open_pairing_session(std::chrono::seconds(120));
  Phone phone("Tablet");
  Attempt a(pc, phone.identity(), "Tablet", [&](device::PcConnection& c, Hello h) -> asio::awaitable<PairResult> {
    co_return co_await device::pair_by_code(c, h, session->code);
  });
  ASSERT_TRUE(a.result) << a.result.error();
  EXPECT_EQ(a.result->id, pc.identity().device_id);
  pc.expect_event<event::Paired>();
  pc.expect_event<event::PeerConnected>();
  EXPECT_TRUE(pc.trust().contains(phone.id()));
  EXPECT_TRUE(session->used.load());
  EXPECT_FALSE(pc.server().current_pairing_session());
}

// A pairing whose trust entry cannot be saved is no pairing: the device is
// refused instead of being told it is paired with a PC that forgets it at the
// next start, the user hears why, and once the disk takes writes again the
// next pairing goes through. The save fails for real: a directory stands
// where the store's temporary file must be written.
TEST(PairingFlow, PairingThatCannotBeSavedFailsOnBothPaths) {
  Pc pc;
  // Opening a directory for writing fails with "Is a directory", the system text the Problem event
  // is expected to carry below.
  const std::filesystem::path blocker = pc.dir() / "data/trusted.tmp";
  using Pair = std::function<asio::awaitable<PairResult>(device::PcConnection&, Hello, const PairingSession&)>;
  const std::vector<std::pair<const char*, Pair>> paths = {
      {"by the URI's proof",
       [&](device::PcConnection& c, Hello h, const PairingSession& s) -> asio::awaitable<PairResult> {
         const auto uri = device::parse_pairing_uri(uri_for(pc, s));
         co_return co_await device::pair_by_proof(c, h, *uri);
       }},
      {"by the code",
       [](device::PcConnection& c, Hello h, const PairingSession& s) -> asio::awaitable<PairResult> {
         co_return co_await device::pair_by_code(c, h, s.code);
       }},
  };
  for (const auto& [what, pair] : paths) {
    SCOPED_TRACE(what);
    // A new phone for each path has its own identity, so the trust left by the first path cannot
    // satisfy the checks of the second.
    Phone phone(what);
    // Returns a pointer so that each block below decides when its connection closes.
    auto attempt = [&](const PairingSession& session) {
      return std::make_unique<Attempt>(pc, phone.identity(), what,
                                        [&](device::PcConnection& c, Hello h) { return pair(c, h, session); });
    };
    std::filesystem::create_directory(blocker);
    {
      auto session = pc.server().open_pairing_session(std::chrono::seconds(120));
      auto failed = attempt(*session);
      ASSERT_FALSE(failed->result);
      EXPECT_EQ(failed->result.error(), "refused: internal_error: the pairing could not be saved");
      EXPECT_EQ(pc.expect_event<event::Problem>().text, "Couldn't save the paired devices: Is a directory");
      EXPECT_FALSE(pc.trust().contains(phone.id()));
      // The failed save still uses up the session, which is why the retry opens another one.
      EXPECT_TRUE(session->used.load());
    }
    // The failed attempt is closed by now, so this wait would also catch a PeerDisconnected for a
    // device that was never registered.
    pc.expect_no_event(300ms);  // neither Paired nor PeerConnected

    std::filesystem::remove(blocker);
    auto session = pc.server().open_pairing_session(std::chrono::seconds(120));
    {
      auto paired = attempt(*session);
      ASSERT_TRUE(paired->result) << paired->result.error();
      pc.expect_event<event::Paired>();
      pc.expect_event<event::PeerConnected>();
    }
    pc.expect_event<event::PeerDisconnected>();
    EXPECT_TRUE(pc.trust().contains(phone.id()));
    // Reads the file afresh: the check above sees only the store in memory, while this one shows
    // that the entry reached the disk.
    EXPECT_TRUE(load_trust_store(pc.dir() / "data/trusted.json")->contains(phone.id()));
  }
}

TEST(PairingFlow, WrongCodeIsRefusedAtTheConfirmation) {
  Pc pc;
  auto session = pc.server().open_pairing_session(std::chrono::seconds(120));
  // The fixed guess could equal the generated code, so it switches in that case: a session code of
  // "000000" gives "000001", and any other code gives "000000".
  const std::string wrong = session->code == "000000" ? "000001" : "000000";
  Phone phone;
  Attempt a(pc, phone.identity(), "P", [&](device::PcConnection& c, Hello h) -> asio::awaitable<PairResult> {
    co_return co_await device::pair_by_code(c, h, wrong);
  });
  ASSERT_FALSE(a.result);
  // The device notices first (the PC's MAC does not verify) and gives up.
  EXPECT_EQ(a.result.error(), "wrong code");
  EXPECT_FALSE(pc.trust().contains(phone.id()));
  // The error text must not give away the right code.
  EXPECT_EQ(a.result.error().find(session->code), std::string::npos);
}

// Message-level helpers for the refusal cases.
PairRequest request_for(const PairingSession& s, Pc& pc, Phone& phone, const Bytes& nonce) {
  // The proof covers the session secret, both device ids and the nonce, so changing any one of
  // them after this call makes it fail.
  const auto proof = pair_proof(s.secret, pc.identity().device_id, phone.id(), nonce);
  return PairRequest{base64url_encode(nonce), base64url_encode(proof)};
}

// Also requires the connection to end after the refusal, which is why callers reconnect for every
// try. Without a PairReject it returns nullopt, which compares unequal to any expected reason.
std::optional<std::string> reject_reason(Phone& phone) {
  auto r = phone.expect<PairReject>();
  if (!r) return std::nullopt;
  EXPECT_TRUE(phone.wait_closed());
  return r->reason;
}

TEST(PairingFlow, ProofRefusals) {
  Pc pc;
  Phone phone;
  // Picked so that the two Base64 alphabets differ: these bytes encode to "-_8B" in the URL
  // alphabet and "+/8B" in the standard one. Bytes without such characters would make the
  // "standard alphabet" case pass as valid.
  const Bytes nonce = {0xfb, 0xff, 0x01};
  struct Case {
    const char* name;
    std::function<PairRequest(const PairingSession&)> make;
    const char* reason;  // nullptr: accepted
  };
  // The accepted case stays last, because it puts the phone in the trust store and any case after
  // it would start from a paired device.
  const std::vector<Case> cases = {
      {"one wrong byte",
       [&](const PairingSession& s) {
         auto proof = pair_proof(s.secret, pc.identity().device_id, phone.id(), nonce);
         // Flips a single bit and leaves the length and the encoding valid, so only the comparison
         // can refuse it.
         proof[5] ^= 1;
         return PairRequest{base64url_encode(nonce), base64url_encode(proof)};
       },
       "invalid_proof"},
      {"31 bytes",
       [&](const PairingSession& s) {
         auto proof = pair_proof(s.secret, pc.identity().device_id, phone.id(), nonce);
         // A correct prefix of the proof, so comparing only the bytes received would wrongly
         // accept it.
         return PairRequest{base64url_encode(nonce), base64url_encode(std::span(proof).first(31))};
       },
       "invalid_proof"},
      {"standard alphabet",
       [&](const PairingSession& s) {
         auto r = request_for(s, pc, phone, nonce);
         r.nonce = base64_encode(nonce);  // "+/8B"
         return r;
       },
       "invalid_proof"},
      {"not Base64", [&](const PairingSession& s) {
         auto r = request_for(s, pc, phone, nonce);
         r.proof = "!!";
         return r;
       },
       "invalid_proof"},
      {"proof of another device", [&](const PairingSession& s) {
         // Valid for another device id, so accepting it would mean that a proof is not tied to the
         // phone presenting it.
         const auto proof = pair_proof(s.secret, pc.identity().device_id, std::string(64, 'e'), nonce);
         return PairRequest{base64url_encode(nonce), base64url_encode(proof)};
       },
       "invalid_proof"},
      {"padded Base64", [&](const PairingSession& s) {
         // Trailing "=" is expected to be tolerated even where none is due: the three nonce bytes
         // already fill four characters.
         auto r = request_for(s, pc, phone, nonce);
         r.nonce += "=";
         r.proof += "=";
         return r;
       },
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case needs its own session, since a refused proof uses one up.
    auto session = pc.server().open_pairing_session(std::chrono::seconds(120));
    ASSERT_TRUE(phone.connect(pc.port()));
    ASSERT_TRUE(phone.send(phone.hello()));
    ASSERT_TRUE(phone.expect<Hello>());
    ASSERT_TRUE(phone.send(c.make(*session)));
    if (c.reason == nullptr) {
      EXPECT_TRUE(phone.expect<PairAccept>());
      pc.expect_event<event::Paired>();
      pc.expect_event<event::PeerConnected>();
    } else {
      EXPECT_EQ(reject_reason(phone), c.reason);
      EXPECT_TRUE(session->used.load());  // one attempt per session
    }
    phone.close();
  }
}

TEST(PairingFlow, ExpiredSessionIsConsumedAndSecondRequestFindsNoSession) {
  Pc pc;
  Phone phone;
  auto session = pc.server().open_pairing_session(std::chrono::milliseconds(1));
  std::this_thread::sleep_for(20ms);
  // The first request finds the expired session and removes it, so the same request sent again
  // finds none.
  for (const char* want : {"expired", "no_session"}) {
    ASSERT_TRUE(phone.connect(pc.port()));
    ASSERT_TRUE(phone.send(phone.hello()));
    ASSERT_TRUE(phone.expect<Hello>());
    // The proof matches the session's secret, so the refusal comes from the state of the session
    // and not from the proof.
    ASSERT_TRUE(phone.send(request_for(*session, pc, phone, {})));
    EXPECT_EQ(reject_reason(phone), want);
  }
  // No session at all.
  pc.server().close_pairing_session();
  ASSERT_TRUE(phone.connect(pc.port()));
  ASSERT_TRUE(phone.send(phone.hello()));
  ASSERT_TRUE(phone.expect<Hello>());
  ASSERT_TRUE(phone.send(request_for(*session, pc, phone, {})));
  EXPECT_EQ(reject_reason(phone), "no_session");
  EXPECT_FALSE(pc.trust().contains(phone.id()));
}

TEST(PairingFlow, RacingRequestsOnTwoConnectionsPairExactlyOne) {
  Pc pc;
  auto session = pc.server().open_pairing_session(std::chrono::seconds(120));
  Phone a("A"), b("B");
  // Both phones finish their hellos first, leaving only the two pairing requests to race.
  for (Phone* p : {&a, &b}) {
    ASSERT_TRUE(p->connect(pc.port()));
    ASSERT_TRUE(p->send(p->hello()));
    ASSERT_TRUE(p->expect<Hello>());
  }
  // send() blocks its caller, so each request gets a thread of its own. Each phone also has its
  // own runtime, and the order of arrival is left open.
  auto send_a = std::async(std::launch::async, [&] { return a.send(request_for(*session, pc, a, {1})); });
  auto send_b = std::async(std::launch::async, [&] { return b.send(request_for(*session, pc, b, {2})); });
  ASSERT_TRUE(send_a.get() && send_b.get());
  int accepted = 0, refused = 0;
  for (Phone* p : {&a, &b}) {
    // Uses next() because either phone may win; expect() would record a failure for whichever
    // reply it was not asked for.
    auto r = p->next();
    ASSERT_TRUE(r && std::holds_alternative<Envelope>(*r));
    const Message& m = std::get<Envelope>(*r).message;
    if (std::holds_alternative<PairAccept>(m)) ++accepted;
    if (auto* reject = std::get_if<PairReject>(&m)) {
      EXPECT_EQ(reject->reason, "no_session");
      ++refused;
    }
  }
  EXPECT_EQ(accepted, 1);
  EXPECT_EQ(refused, 1);
  // The replies alone do not prove that the loser stayed out of the store.
  EXPECT_EQ(pc.trust().list().size(), 1u);
}

// Code exchange by hand, to reach the states a well-behaved device avoids.
struct CodeAttempt {
  // The same scalar goes into pake_initiate() and pake_finish(), so it is kept for the whole
  // attempt.
  PakeBytes r = random_nonzero_scalar();
  PakeBytes x{};
  std::optional<PakeBytes> k;
  PakeBytes y{};
};

// Runs steps 1 and 2 and stops there, leaving the exchange pending on the PC until the caller
// sends confirm() or something else. A wrong code is not noticed here; it shows only when the
// confirmation is checked.
std::optional<CodeAttempt> start_code(Phone& phone, const std::string& code) {
  CodeAttempt a;
  a.x = pake_initiate(code, a.r);
  if (!phone.send(PairCode{1, base64url_encode(a.x), std::nullopt})) return std::nullopt;
  auto step2 = phone.expect<PairCode>();
  if (!step2 || step2->step != 2 || !step2->x) return std::nullopt;
  auto y = base64url_decode(*step2->x);
  // The length is checked before the copy because a.y has a fixed size and a longer reply would
  // write past its end.
  if (!y || y->size() != 32) return std::nullopt;
  std::copy(y->begin(), y->end(), a.y.begin());
  a.k = pake_finish(a.y, a.r);
  return a;
}

// Step 3. The MAC covers both ids and both exchanged values, so it holds for this one exchange
// only. a.k must have a value.
PairCode confirm(Pc& pc, Phone& phone, const CodeAttempt& a) {
  return PairCode{3, std::nullopt, base64url_encode(pake_mac(*a.k, kRoleClient, pc.identity().device_id, phone.id(), a.x, a.y))};
}

// A failed ASSERT leaves only this helper: the test is marked as failed, but the caller goes on.
void hello_to(Pc& pc, Phone& phone) {
  ASSERT_TRUE(phone.connect(pc.port()));
  ASSERT_TRUE(phone.send(phone.hello()));
  ASSERT_TRUE(phone.expect<Hello>());
}

TEST(PairingFlow, CodeAttemptsAreLimitedToThree) {
  Pc pc;
  Phone phone;
  auto session = pc.server().open_pairing_session(std::chrono::seconds(120));
  const std::string wrong = session->code == "111111" ? "222222" : "111111";
  // All three tries use the one session opened above. A wrong code leaves it open until the limit,
  // whereas a wrong proof ends it at once.
  for (int i = 0; i < 3; ++i) {
    hello_to(pc, phone);
    auto a = start_code(phone, wrong);
    ASSERT_TRUE(a);
    ASSERT_TRUE(phone.send(confirm(pc, phone, *a)));
    EXPECT_EQ(reject_reason(phone), "invalid_code");
  }
  hello_to(pc, phone);
  // Sends the right code this time, so "no_session" can only come from the limit and not from
  // another wrong guess.
  ASSERT_TRUE(phone.send(PairCode{1, base64url_encode(pake_initiate(session->code, random_nonzero_scalar())), std::nullopt}));
  EXPECT_EQ(reject_reason(phone), "no_session");
}

TEST(PairingFlow, CodeExchangeRefusals) {
  Pc pc;
  Phone phone;
  auto session = pc.server().open_pairing_session(std::chrono::seconds(120));
  {
    SCOPED_TRACE("step 1 without x");
    hello_to(pc, phone);
    ASSERT_TRUE(phone.send(PairCode{1, std::nullopt, std::nullopt}));
    EXPECT_EQ(reject_reason(phone), "invalid_code");
  }
  // Starts the count of failed attempts afresh. The next two blocks share this session, and
  // start_code() succeeding in the second shows that the bad x did not close it.
  session = pc.server().open_pairing_session(std::chrono::seconds(120));
  {
    SCOPED_TRACE("x off the curve");
    hello_to(pc, phone);
    PakeBytes off{};
    // The length is right, so the refusal has to come from the value itself.
    off[31] = 1;
    ASSERT_TRUE(phone.send(PairCode{1, base64url_encode(off), std::nullopt}));
    EXPECT_EQ(reject_reason(phone), "invalid_code");
  }
  {
    SCOPED_TRACE("step 1 again while an exchange is pending");
    hello_to(pc, phone);
    ASSERT_TRUE(start_code(phone, session->code));
    // Valid in itself and made with the right code; only its timing is wrong.
    ASSERT_TRUE(phone.send(PairCode{1, base64url_encode(pake_initiate(session->code, random_nonzero_scalar())), std::nullopt}));
    EXPECT_EQ(reject_reason(phone), "invalid_code");
  }
  {
    SCOPED_TRACE("another message while an exchange is pending");
    session = pc.server().open_pairing_session(std::chrono::seconds(120));
    hello_to(pc, phone);
    ASSERT_TRUE(start_code(phone, session->code));
    // Anything that does not belong to pairing is answered with an ErrorBody, not a PairReject,
    // even halfway through an exchange.
    ASSERT_TRUE(phone.send(Ping{{1}}));
    auto error = phone.expect<ErrorBody>();
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code, "unauthorized");
    EXPECT_EQ(error->message, "pairing required");
  }
  {
    SCOPED_TRACE("step 2 before any exchange");
    hello_to(pc, phone);
    // Step 2 is the PC's own message. Coming from a device it gets the same answer as the Ping
    // above, not "invalid_code".
    ASSERT_TRUE(phone.send(PairCode{2, std::nullopt, std::nullopt}));
    auto error = phone.expect<ErrorBody>();
    ASSERT_TRUE(error);
    EXPECT_EQ(error->message, "pairing required");
  }
  EXPECT_FALSE(pc.trust().contains(phone.id()));
}

TEST(PairingFlow, ConfirmationSucceedsAfterTheSessionLeftTheSlot) {
  Pc pc;
  // Once step 2 has been answered, the pending exchange no longer depends on the session being
  // open, whether the user closed it or its time ran out.
  for (const bool expire : {false, true}) {
    SCOPED_TRACE(expire ? "expired" : "closed");
    // The phone of the first round is trusted by the end of it, so the second round needs a new
    // one to start unpaired.
    Phone phone(expire ? "Late" : "Closed");
    // The 300 ms have to cover the hello and steps 1 and 2. The 400 ms sleep below then passes the
    // expiry by itself, however quick those steps were.
    auto session = pc.server().open_pairing_session(expire ? std::chrono::milliseconds(300) : std::chrono::seconds(120));
    hello_to(pc, phone);
    auto a = start_code(phone, session->code);
    ASSERT_TRUE(a);
    if (expire) {
      std::this_thread::sleep_for(400ms);
    } else {
      pc.server().close_pairing_session();
    }
    ASSERT_TRUE(phone.send(confirm(pc, phone, *a)));
    EXPECT_TRUE(phone.expect<PairAccept>());
    pc.expect_event<event::Paired>();
    pc.expect_event<event::PeerConnected>();
    phone.close();
    // Waiting for this keeps the event out of the next round, whose first expected event is
    // Paired.
    pc.expect_event<event::PeerDisconnected>();
  }
}

TEST(PairingFlow, RepairingFromAReadySession) {
  Pc pc;
  Phone phone("Old name");
  phone.pair_with(pc);
  // A copy taken before pairing again, to compare the pairing times at the end.
  const auto before = pc.trust().list().at(0);
  ASSERT_TRUE(phone.connect_and_hello(pc));
  pc.expect_event<event::PeerConnected>();

  // No session open: confirmed, nothing changes.
  ASSERT_TRUE(phone.send(PairRequest{"", ""}));
  auto accept = phone.expect<PairAccept>();
  ASSERT_TRUE(accept);
  EXPECT_EQ(accept->device_id, pc.identity().device_id);
  pc.expect_no_event(200ms);

  // With a session: pairs again, then the session ends (it replaced itself).
  auto session = pc.server().open_pairing_session(std::chrono::seconds(120));
  // Waiting longer than a second guarantees a later stored value: a pairing at 10.0 s is followed
  // by one at 11.1 s or later, stored as 10 and 11. Within the same second the EXPECT_GT below
  // would fail.
  std::this_thread::sleep_for(1100ms);  // paired_at has whole-second resolution
  ASSERT_TRUE(phone.send(request_for(*session, pc, phone, {9})));
  EXPECT_TRUE(phone.expect<PairAccept>());
  pc.expect_event<event::Paired>();
  pc.expect_event<event::PeerConnected>();
  EXPECT_TRUE(phone.wait_closed());
  // The new registration is announced before the old one is dropped, so PeerConnected comes first
  // although both carry the same device id.
  EXPECT_EQ(pc.expect_event<event::PeerDisconnected>().device_id, phone.id());
  const auto after = pc.trust().list().at(0);
  EXPECT_GT(after.paired_at, before.paired_at);
  EXPECT_FALSE(pc.server().current_pairing_session());

  // A refused request on a ready connection is always "invalid_proof".
  ASSERT_TRUE(phone.connect_and_hello(pc));
  pc.expect_event<event::PeerConnected>();
  session = pc.server().open_pairing_session(std::chrono::seconds(120));
  // Unlike the empty request above, this one meets an open session, so its proof is checked.
  // "AAAA" is valid Base64 but holds only three bytes.
  ASSERT_TRUE(phone.send(PairRequest{"", "AAAA"}));
  EXPECT_EQ(reject_reason(phone), "invalid_proof");
}

}  // namespace
}  // namespace tavo::test
