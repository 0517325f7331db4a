// What the file-transfer tests share: a paired phone that offers files to
// the PC (Incoming), one that receives the PC's files (Outgoing), and waiting
// for a transfer's state.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "harness.hpp"
#include "transfer.hpp"

namespace tavo::test {

using Clock = std::chrono::steady_clock;

// Each byte is seed + 7i + i/512, cut to 8 bits. The 7i part repeats every 256 bytes, and the
// i/512 part shifts it by one for each 512-byte block, so data from a neighbouring block doesn't
// match. With seed 'a' (97), byte 0 is 97, byte 1 is 104 and byte 512 is 98.
inline std::string bytes_of(std::size_t n, char seed) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(seed + i * 7 + (i >> 9));
  return s;
}

// Gives the 32 raw digest bytes, not hex, because that is the form in which the digest travels as
// a frame.
inline std::string digest_of(std::string_view s) {
  const auto d = sha256(s);
  return std::string(reinterpret_cast<const char*>(d.data()), d.size());
}

// Waits for the transfer event that reaches `state` (skipping progress).
inline std::optional<TransferInfo> wait_state(Pc& pc, TransferState state, std::chrono::milliseconds timeout = 10s) {
  // Fixed once, so a stream of skipped progress events can't stretch the wait beyond `timeout`.
  const auto deadline = Clock::now() + timeout;
  while (Clock::now() < deadline) {
    // Events that don't match are taken off the queue and lost. Tests must therefore wait for
    // states in the order in which they occur.
    auto e = pc.next_event(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
    if (!e) break;
    // The transfer's id is not compared: with several transfers running, the first to reach the
    // state is returned.
    if (auto* t = std::get_if<event::Transfer>(&*e); t != nullptr && t->info.state == state) return t->info;
  }
  ADD_FAILURE() << "no transfer event in state " << state_name(state);
  return std::nullopt;
}

// Polls until the PC has taken in `sent` bytes of the transfer.
inline bool wait_sent_bytes(Pc& pc, const std::string& id, std::uint64_t sent, std::chrono::milliseconds timeout = 10s) {
  // Asks the server instead of reading events, so events that arrive meanwhile stay queued for
  // wait_state. The match is exact: a count that has already passed `sent` runs into the timeout.
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    auto info = pc.server().transfer(id);
    if (info && info->sent_bytes == sent) return true;
    if (Clock::now() > deadline) {
      ADD_FAILURE() << "sent_bytes stayed at " << (info ? info->sent_bytes : 0) << ", not " << sent;
      return false;
    }
    std::this_thread::sleep_for(5ms);
  }
}

struct File {
  std::string name;
  std::string content;
};

// A paired, connected phone that offers files to the PC.
struct Incoming {
  Pc& pc;
  Phone phone{"Sender"};
  // The offering side picks the id and token. Each data connection must repeat both in its
  // DataOpen.
  std::string id = new_uuid_v4();
  std::string token = base64_encode(random_bytes(32));
  std::vector<File> files;

  // Pairing comes before connecting. The PeerConnected event is consumed here so that it can't
  // trip a later expect_no_event. The checks are EXPECT because gtest's ASSERT macros can't be
  // used in a constructor.
  Incoming(Pc& p, std::vector<File> f) : pc(p), files(std::move(f)) {
    phone.pair_with(pc);
    EXPECT_TRUE(phone.connect_and_hello(pc));
    pc.expect_event<event::PeerConnected>();
  }

  FileOffer offer() const {
    FileOffer o{id, token, {}, std::nullopt};
    // A file's id is its position in `files`; the PC's lists of held bytes and finished files use
    // the same order.
    for (std::size_t i = 0; i < files.size(); ++i) {
      o.files.push_back(FileInfo{static_cast<std::uint32_t>(i), files[i].name, "application/octet-stream",
                                 static_cast<std::int64_t>(files[i].content.size())});
    }
    return o;
  }

  // Offer, see Offered, accept, see file_accept and Receiving.
  void offer_and_accept() {
    // A failed ASSERT leaves just this helper, not the calling test. Accepting waits for Offered,
    // since before that the server may not know the id.
    ASSERT_TRUE(phone.send(offer()));
    ASSERT_TRUE(wait_state(pc, TransferState::Offered));
    pc.server().accept_offer(id);
    auto accept = phone.expect<FileAccept>();
    ASSERT_TRUE(accept);
    EXPECT_EQ(accept->transfer_id, id);
    ASSERT_TRUE(wait_state(pc, TransferState::Receiving));
  }

  std::unique_ptr<DataLink> open_data(std::optional<DataReady>* ready = nullptr) {
    auto link = std::make_unique<DataLink>(phone.identity());
    EXPECT_TRUE(link->connect(pc.port()));
    // The phone is the sender, so it leaves out what it holds. The PC's DataReady says instead
    // where to start.
    EXPECT_TRUE(link->send(DataOpen{id, token, std::nullopt, std::nullopt}));
    auto env = link->read_message();
    EXPECT_TRUE(env && std::holds_alternative<DataReady>(env->message));
    if (ready != nullptr && env) *ready = std::get<DataReady>(env->message);
    return link;
  }

  // Content in frames of at most `chunk`, then the end mark and the digest.
  static void send_file(DataLink& link, const std::string& content, std::size_t from = 0, std::size_t chunk = 50'000) {
    // `from` skips bytes the PC already has. An empty file, or one resumed at its end, sends no
    // content frame.
    for (std::size_t at = from; at < content.size(); at += chunk) {
      ASSERT_TRUE(link.send_frame(std::string_view(content).substr(at, chunk)));
    }
    ASSERT_TRUE(link.send_frame(""));
    // The digest covers the whole content even when `from` is above 0, because the PC checks the
    // finished file and not just the resumed part.
    ASSERT_TRUE(link.send_frame(digest_of(content)));
  }
};

inline std::size_t partial_files_in(const std::filesystem::path& dir) { return partial_files(dir).size(); }

// The reverse of Incoming: here the PC creates the id and token. `id` and `offer` stay empty until
// offer_and_accept has run, so it must come before open_data.
struct Outgoing {
  Pc& pc;
  Phone phone;
  std::vector<std::filesystem::path> paths;
  std::vector<std::string> contents;
  std::string id;
  FileOffer offer;

  Outgoing(Pc& p, std::vector<File> files, std::vector<std::string> caps = {"clipboard.text", "file.receive"})
      : pc(p), phone("Receiver", std::move(caps)) {
    phone.pair_with(pc);
    EXPECT_TRUE(phone.connect_and_hello(pc));
    pc.expect_event<event::PeerConnected>();
    std::filesystem::create_directories(pc.dir() / "outbox");
    for (const File& f : files) {
      paths.push_back(pc.dir() / "outbox" / f.name);
      write_file(paths.back(), f.content);
      contents.push_back(f.content);
    }
  }

  void offer_and_accept() {
    auto offered = pc.server().offer_files(phone.id(), paths);
    ASSERT_TRUE(offered) << offered.error().text();
    id = *offered;
    ASSERT_TRUE(wait_state(pc, TransferState::Offered));
    auto o = phone.expect<FileOffer>();
    ASSERT_TRUE(o);
    offer = *o;
    EXPECT_EQ(offer.transfer_id, id);
    // Base64 turns 32 bytes into 11 groups of 4 characters, hence 44.
    EXPECT_EQ(offer.token.size(), 44u);
    ASSERT_TRUE(phone.send(FileAccept{{id}}));
    ASSERT_TRUE(wait_state(pc, TransferState::Sending));
  }

  std::unique_ptr<DataLink> open_data(std::vector<std::int64_t> have = {}, std::vector<std::uint32_t> done = {}) {
    auto link = std::make_unique<DataLink>(phone.identity());
    EXPECT_TRUE(link->connect(pc.port()));
    // The receiver states what it holds: `have` is bytes per file, `done` is the indexes of
    // finished files. No reply message is read; the next thing on the link is the first frame.
    EXPECT_TRUE(link->send(DataOpen{id, offer.token, have, done}));
    return link;
  }

  // Reads one file: content frames, the end mark, the digest.
  static std::optional<std::string> read_file_frames(DataLink& link, std::size_t* frames = nullptr) {
    std::string content;
    for (;;) {
      auto f = link.read_frame();
      if (!f) return std::nullopt;
      if (f->empty()) break;
      EXPECT_LE(f->size(), 131'072u);
      content += *f;
      if (frames != nullptr) ++*frames;
    }
    auto digest = link.read_frame();
    // Checks the digest's length, not its value; tests compare the returned content themselves.
    if (!digest || digest->size() != 32) return std::nullopt;
    return content;
  }
};

// A tmpfs of `size` mounted on `at` (created) until destruction; mounting
// needs the right to, which tests check with mounted().
class TmpfsMount {
 public:
  TmpfsMount(const std::filesystem::path& at, const std::string& size) : at_(at) {
    std::filesystem::create_directories(at);
    const std::string cmd = "mount -t tmpfs -o size=" + size + " tavo-test '" + at.string() + "' 2>/dev/null";
    // A failed mount is recorded, not reported, so that a test can skip itself.
    mounted_ = std::system(cmd.c_str()) == 0;
  }
  ~TmpfsMount() {
    // Unmounts just what this object mounted, so a failed mount can't detach something else from
    // that path.
    if (mounted_) (void)std::system(("umount '" + at_.string() + "'").c_str());
  }
  // A copy would unmount the same path a second time.
  TmpfsMount(const TmpfsMount&) = delete;
  TmpfsMount& operator=(const TmpfsMount&) = delete;
  bool mounted() const { return mounted_; }

 private:
  std::filesystem::path at_;
  bool mounted_ = false;
};

}  // namespace tavo::test
