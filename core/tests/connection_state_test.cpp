// The connection's state machine on its own: messages in, actions and the
// next state out, no sockets.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "connection.hpp"
#include "pairing_hooks.hpp"
#include "tavo/crypto.hpp"
#include "tavo/server.hpp"
#include "tavo/trust_store.hpp"
#include "temp_dir.hpp"

namespace tavo {
namespace {

// Three ids of equal length that differ in their letter: this PC, a device in the trust store, and
// one that is not in it.
const std::string kPc(64, 'a');
const std::string kPaired(64, 'b');
const std::string kStranger(64, 'c');

// {1, 1} is the protocol range the table's good cases offer; its too_new case offers {2, 3}
// instead, which shares no version with this side.
Hello hello_of(const std::string& id) { return Hello{id, "Phone", "android", "1.0", {1, 1}, {}}; }

// A PC with one trusted device, built anew for each case so that no trust or pairing carries over.
// dir must stay above trust: members are built in order, and the store's path comes from it.
struct Fixture {
  test::TempDir dir;
  LocalDevice local{kPc, "PC"};
  TrustStore trust{dir.path() / "trusted.json", {new_trusted_peer(kPaired, "Phone", "android")}};

  // Without a pairing argument the context says that no pairing is open.
  ConnectionContext context(const std::string& peer, std::shared_ptr<PairingSession> pairing = nullptr) {
    return ConnectionContext{peer, local, trust, std::move(pairing)};
  }
};

// Returns the first action of type A, or nullptr if there is none. The pointer leads into the
// vector, so it is valid only while that vector lives and is not changed.
template <class A>
const A* find(const std::vector<Action>& actions) {
  for (const Action& a : actions) {
    if (const A* found = std::get_if<A>(&a)) return found;
  }
  return nullptr;
}

// The kinds of the actions, in order, as text: easy to compare and to read.
std::string kinds(const std::vector<Action>& actions) {
  // Indexed by the variant's index(), so the names must stand in the order of Action's
  // alternatives. Adding or moving an alternative means changing this list too.
  static const char* const names[] = {"send",     "close-soon",     "trust",    "register",          "register-paired",
                                      "forget",   "clipboard",      "transfer", "open-data-channel", "problem"};
  std::string out;
  for (const Action& a : actions) {
    if (!out.empty()) out += ' ';
    out += names[a.index()];
  }
  return out;
}

// Looks at the first Send only and gives "" when there is none, which is what the table holds for
// cases that send nothing.
std::string sent_type(const std::vector<Action>& actions) {
  const auto* send = find<action::Send>(actions);
  return send != nullptr ? std::string(type_string(send->message)) : "";
}

// A refusal travels either as an error with a code or as a pair_reject with a reason; both are
// read here so that one table column serves for both. Any other message gives "".
std::string error_code_sent(const std::vector<Action>& actions) {
  const auto* send = find<action::Send>(actions);
  if (send == nullptr) return "";
  if (const auto* e = std::get_if<ErrorBody>(&send->message)) return e->code;
  if (const auto* r = std::get_if<PairReject>(&send->message)) return r->reason;
  return "";
}

// Each row is one step: a starting state, the peer's id, a message, and the actions, reply and
// next state that must follow. In the closing rows the send comes before close-soon, so that the
// peer still gets the reason.
TEST(ConnectionState, TableOfMessagesAndStates) {
  struct Case {
    const char* what;
    ConnectionState state;
    std::string peer;
    Message message;
    std::string actions;
    std::string sent;         // type of the message sent, if any
    std::string code;         // error code or pair_reject reason, if any
    std::size_t next_state;   // index in ConnectionState
  };
  // Positions in the ConnectionState variant, to be kept in step with its declaration. No row ends
  // in position 2.
  constexpr std::size_t kAwaiting = 0, kHelloReceived = 1, kReady = 3, kData = 4, kClosing = 5;
  // The hello names kStranger while the connection belongs to kPaired; the id of the connection
  // decides, not the one claimed in the message.
  Hello mismatched = hello_of(kStranger);
  Hello too_new = hello_of(kPaired);
  too_new.protocol = {2, 3};
  const DataOpen open{"id", "token", std::nullopt, std::nullopt};
  const std::vector<Case> cases = {
      {"hello from a paired device", conn::AwaitingHello{}, kPaired, hello_of(kPaired), "send register", "hello", "",
       kReady},
      {"hello from a stranger", conn::AwaitingHello{}, kStranger, hello_of(kStranger), "send", "hello", "",
       kHelloReceived},
      {"hello naming another device", conn::AwaitingHello{}, kPaired, mismatched, "send close-soon", "error",
       kErrIdentityMismatch, kClosing},
      {"no common version", conn::AwaitingHello{}, kPaired, too_new, "send close-soon", "error",
       kErrUnsupportedVersion, kClosing},
      {"data_open from a paired device", conn::AwaitingHello{}, kPaired, open, "open-data-channel", "", "", kData},
      {"data_open from a stranger", conn::AwaitingHello{}, kStranger, open, "send close-soon", "error",
       kErrUnauthorized, kClosing},
      {"anything before hello", conn::AwaitingHello{}, kPaired, Ping{{1}}, "send close-soon", "error",
       kErrUnauthorized, kClosing},
      {"a stranger's clipboard", conn::HelloReceived{hello_of(kStranger)}, kStranger,
       ClipboardBody{}, "send close-soon", "error", kErrUnauthorized,
       kClosing},
      {"pair_request with no pairing open", conn::HelloReceived{hello_of(kStranger)}, kStranger,
       PairRequest{"AAAA", "AAAA"}, "send close-soon", "pair_reject", kReasonNoSession, kClosing},
      {"ping when ready", conn::Ready{hello_of(kPaired)}, kPaired, Ping{{7}}, "send", "pong", "", kReady},
      {"clipboard when ready", conn::Ready{hello_of(kPaired)}, kPaired,
       ClipboardBody{}, "clipboard", "", "", kReady},
      {"an offer when ready", conn::Ready{hello_of(kPaired)}, kPaired, Cancel{{"id"}}, "transfer", "", "", kReady},
      {"the device unpairs", conn::Ready{hello_of(kPaired)}, kPaired, Unpair{}, "forget close-soon", "", "",
       kClosing},
      {"already paired, no pairing open", conn::Ready{hello_of(kPaired)}, kPaired, PairRequest{"AAAA", "AAAA"},
       "send", "pair_accept", "", kReady},
      {"closing ignores everything", conn::Closing{}, kPaired, Ping{{1}}, "", "", "", kClosing},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Fixture f;
    // handle_message changes the state in place, so the row's constant one is copied first.
    ConnectionState state = c.state;
    std::vector<Action> actions = handle_message(state, f.context(c.peer), c.message);
    EXPECT_EQ(kinds(actions), c.actions);
    EXPECT_EQ(sent_type(actions), c.sent);
    EXPECT_EQ(error_code_sent(actions), c.code);
    EXPECT_EQ(state.index(), c.next_state);
  }
  (void)kAwaiting;
}

// What a device calls itself reaches toasts and trusted.json: registered and
// kept cleaned, whatever it sent.
TEST(ConnectionState, TheHelloNameIsCleanedBeforeAnyoneSeesIt) {
  for (const std::string& peer : {kPaired, kStranger}) {
    Fixture f;
    Hello hello = hello_of(peer);
    // An escape character, the right-to-left override U+202E as three bytes, and a name far over
    // the limit.
    hello.name = "\x1b[31m\xe2\x80\xaePixel" + std::string(200'000, 'x');
    ConnectionState state = conn::AwaitingHello{};
    std::vector<Action> actions = handle_message(state, f.context(peer), hello);
    // Only the escape character and the override are dropped; "[31m" is printable and stays.
    // "[31mPixel" has 9 characters, so 55 of the x's fill the name up to 64.
    const std::string expected = "[31mPixel" + std::string(64 - 9, 'x');
    if (peer == kPaired) {
      // A paired device is registered at once, so both the action and the stored state must carry
      // the cleaned name. A stranger gets no register action and has it in the state alone.
      const auto* reg = find<action::Register>(actions);
      ASSERT_NE(reg, nullptr);
      EXPECT_EQ(reg->hello.name, expected);
      EXPECT_EQ(std::get<conn::Ready>(state).peer.name, expected);
    } else {
      EXPECT_EQ(std::get<conn::HelloReceived>(state).peer.name, expected);
    }
  }
}

// Trust takes two steps. A right proof only yields a trust action; the caller saves, then passes
// the result to on_trust_saved, which accepts or refuses.
TEST(ConnectionState, AProvenDeviceIsTrustedOnlyOnceSaved) {
  Fixture f;
  auto session = new_pairing_session(std::chrono::minutes(2));
  const Bytes nonce = random_bytes(16);
  // The proof binds the session's secret to both ids and the nonce, so it must be made with the
  // same ids the context holds.
  const auto proof = pair_proof(session->secret, kPc, kStranger, nonce);
  ConnectionState state = conn::HelloReceived{hello_of(kStranger)};
  std::vector<Action> actions =
      handle_message(state, f.context(kStranger, session), PairRequest{base64url_encode(nonce), base64url_encode(proof)});
  ASSERT_EQ(kinds(actions), "trust");
  EXPECT_FALSE(f.trust.contains(kStranger)) << "the state machine itself writes nothing";
  EXPECT_TRUE(session->used.load()) << "one attempt per pairing session";

  // Saved: accepted and registered.
  ConnectionState saved_state = state;
  // Works on a copy of the state, so that the failed save below starts from the same point. The
  // empty last argument stands for a successful save.
  actions = pairing::on_trust_saved(saved_state, f.context(kStranger, session), hello_of(kStranger), {});
  EXPECT_EQ(kinds(actions), "send register-paired");
  EXPECT_EQ(sent_type(actions), "pair_accept");
  EXPECT_TRUE(std::holds_alternative<conn::Ready>(saved_state));

  // Not saved: refused, and the user hears why.
  actions = pairing::on_trust_saved(state, f.context(kStranger, session), hello_of(kStranger),
                                    unexpected(std::make_error_code(std::errc::no_space_on_device)));
  EXPECT_EQ(kinds(actions), "problem send close-soon");
  EXPECT_EQ(error_code_sent(actions), kErrInternal);
  EXPECT_TRUE(std::holds_alternative<conn::Closing>(state));
}

TEST(ConnectionState, AWrongProofIsRefusedAndUsesTheSession) {
  Fixture f;
  auto session = new_pairing_session(std::chrono::minutes(2));
  const Bytes nonce = random_bytes(16);
  auto proof = pair_proof(session->secret, kPc, kStranger, nonce);
  // One flipped bit leaves the length and encoding right, so only the comparison of proofs can
  // fail.
  proof[0] ^= 1;
  ConnectionState state = conn::HelloReceived{hello_of(kStranger)};
  auto actions =
      handle_message(state, f.context(kStranger, session), PairRequest{base64url_encode(nonce), base64url_encode(proof)});
  EXPECT_EQ(error_code_sent(actions), kReasonInvalidProof);
  // Put back by hand, because a refusal closes the connection and a closing state ignores
  // messages.
  state = conn::HelloReceived{hello_of(kStranger)};
  actions = handle_message(state, f.context(kStranger, session), PairRequest{base64url_encode(nonce), base64url_encode(proof)});
  // The proof is the same wrong one, yet the reason differs: a used session is ruled out before
  // the proof is judged.
  EXPECT_EQ(error_code_sent(actions), kReasonNoSession) << "a second attempt finds the session used";
}

}  // namespace
}  // namespace tavo
