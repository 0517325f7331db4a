// Data connections on a hostile network: devices that go silent, trickle or
// stop reading, and devices that give up on a connection and open another.
#include "transfer_fixture.hpp"

namespace tavo::test {
namespace {

ServerOptions short_idle() {
  ServerOptions o = fast_options();
  o.data_idle_timeout = 600ms;
  return o;
}

TEST(DataConnection, StalledSendersAreCutOffAndResumeOnANewConnection) {
  struct Case {
    const char* name;
    std::size_t sent;  // content bytes the PC holds when the device stalls
    std::function<void(DataLink&, const std::string&)> stall;
  };
  const std::vector<Case> cases = {
      {"silent after data_ready", 0, [](DataLink&, const std::string&) {}},
      {"silent mid-file", 1000, [](DataLink& l, const std::string& c) { l.send_frame(c.substr(0, 1000)); }},
      {"a frame trickling in a byte at a time", 0,
       [](DataLink& l, const std::string&) {
         // A header announcing 1,000 bytes, then far fewer than one byte a
         // second's worth of a frame: bytes move, frames never do.
         if (!l.send_bytes(std::string("\0\0\x03\xe8", 4))) return;
         for (int i = 0; i < 12 && l.send_bytes("x"); ++i) std::this_thread::sleep_for(100ms);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pc pc(short_idle());
    Incoming in(pc, {{"f.bin", bytes_of(5000, 'f')}});
    in.offer_and_accept();
    auto stalled = in.open_data();
    c.stall(*stalled, in.files[0].content);
    ASSERT_TRUE(wait_state(pc, TransferState::Interrupted));
    EXPECT_TRUE(stalled->closed_by_pc());

    std::optional<DataReady> ready;
    auto link = in.open_data(&ready);
    ASSERT_TRUE(ready);
    EXPECT_EQ(ready->have, (std::vector<std::int64_t>{static_cast<std::int64_t>(c.sent)}));
    Incoming::send_file(*link, in.files[0].content, c.sent);
    auto done = wait_state(pc, TransferState::Completed);
    ASSERT_TRUE(done);
    EXPECT_EQ(read_file(done->saved_paths.at(0)), in.files[0].content);
  }
}

// Far more than the socket buffers of both ends hold.
constexpr std::size_t kLargeFile = 48u << 20;

TEST(DataConnection, AReceiverThatStopsReadingIsCutOffAndResumes) {
  Pc pc(short_idle());
  Outgoing out(pc, {{"big.bin", bytes_of(kLargeFile, 'b')}});
  out.offer_and_accept();
  auto deaf = out.open_data();
  ASSERT_TRUE(deaf->read_frame());
  ASSERT_TRUE(wait_state(pc, TransferState::Interrupted, 20s));

  const std::int64_t held = kLargeFile - 1000;
  auto link = out.open_data({held});
  auto tail = Outgoing::read_file_frames(*link);
  ASSERT_TRUE(tail);
  EXPECT_EQ(*tail, out.contents[0].substr(held));
}

TEST(DataConnection, ANewerDataOpenTakesOverAnOutgoingTransfer) {
  Pc pc;  // the default inactivity limit: only the take-over can free the slot
  Outgoing out(pc, {{"big.bin", bytes_of(kLargeFile, 'b')}});
  out.offer_and_accept();
  auto first = out.open_data();
  ASSERT_TRUE(first->read_frame());
  const std::int64_t held = kLargeFile - 5000;
  auto second = out.open_data({held});
  auto tail = Outgoing::read_file_frames(*second);
  ASSERT_TRUE(tail);
  EXPECT_EQ(*tail, out.contents[0].substr(held));
  EXPECT_TRUE(second->closed_by_pc());
  ASSERT_TRUE(out.phone.send(FileComplete{out.id, true, std::nullopt}));
  ASSERT_TRUE(wait_state(pc, TransferState::Completed));
}

}  // namespace
}  // namespace tavo::test
