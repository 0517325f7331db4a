// Offers at their edges: what is not a regular file, names that are not
// UTF-8, and how many offers a device may leave waiting.
#include <fcntl.h>
#include <sys/stat.h>

#include <future>

#include "transfer_fixture.hpp"

namespace tavo::test {
namespace {
TEST(Offers, OnlyRegularFilesGoOutAndNothingBlocks) {
  Pc pc;
  Outgoing out(pc, {{"plain.txt", "plain"}});
  const auto fifo = pc.dir() / "outbox" / "pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  for (const auto& [path, name] : std::vector<std::pair<std::filesystem::path, std::string>>{
           {fifo, "pipe"}, {"/dev/zero", "zero"}}) {
    SCOPED_TRACE(name);
    auto offered = std::async(std::launch::async, [&, p = path] { return pc.server().offer_files(out.phone.id(), {p}); });
    if (offered.wait_for(5s) != std::future_status::ready) {
      int unblock = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
      ADD_FAILURE() << "offer_files blocked";
      offered.wait();
      ::close(unblock);
      continue;
    }
    auto r = offered.get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "\u201C" + name + "\u201D is not a file");
  }

  // A file that becomes a FIFO after the offer fails its transfer at once.
  out.offer_and_accept();
  std::filesystem::remove(out.paths[0]);
  ASSERT_EQ(::mkfifo(out.paths[0].c_str(), 0600), 0);
  auto link = out.open_data();
  auto failed = wait_state(pc, TransferState::Failed);
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->reason, "A file changed or disappeared while sending");
}

TEST(Offers, ANameThatIsNotUtf8IsRepairedAndSent) {
  Pc pc;
  Outgoing out(pc, {{"caf\xe9.txt", "latin-1 name"}});
  out.offer_and_accept();
  ASSERT_EQ(out.offer.files.size(), 1u);
  EXPECT_EQ(out.offer.files[0].name, "caf\uFFFD.txt");
}

TEST(Offers, AtMostSixteenWaitForAnAnswerPerDevice) {
  Pc pc;
  Incoming in(pc, {});
  auto offer = [](std::int64_t size) {
    return FileOffer{new_uuid_v4(), "t", {FileInfo{0, "a", "x", size}}, std::nullopt};
  };
  std::vector<std::string> waiting;
  for (int i = 0; i < 16; ++i) {
    FileOffer o = offer(1);
    waiting.push_back(o.transfer_id);
    ASSERT_TRUE(in.phone.send(o));
    ASSERT_TRUE(wait_state(pc, TransferState::Offered));
  }
  const FileOffer seventeenth = offer(1);
  ASSERT_TRUE(in.phone.send(seventeenth));
  auto reject = in.phone.expect<FileReject>();
  ASSERT_TRUE(reject);
  EXPECT_EQ(reject->transfer_id, seventeenth.transfer_id);
  EXPECT_EQ(reject->reason, "invalid_offer");

  // An answered offer no longer waits: room for one more.
  pc.server().decline_offer(waiting[0]);
  ASSERT_TRUE(in.phone.expect<FileReject>());
  ASSERT_TRUE(wait_state(pc, TransferState::Declined));
  ASSERT_TRUE(in.phone.send(offer(1)));
  ASSERT_TRUE(wait_state(pc, TransferState::Offered));
}

}  // namespace
}  // namespace tavo::test
