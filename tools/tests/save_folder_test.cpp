// The save folder: where arriving files finish when it changes, their
// modes, and the partial files that processes leave behind.
#include <sys/stat.h>

#include "tavo/file_naming.hpp"
#include "transfer_fixture.hpp"

namespace tavo::test {
namespace {


// Files still arriving finish in the folder where their partial files are;
// the new folder is for transfers accepted afterwards.
TEST(SaveFolder, ChangingItWhileAFileArrivesLosesNothing) {
  struct Case {
    const char* name;
    bool other_file_system;
  };
  for (const Case& c : {Case{"a folder that does not exist yet", false}, Case{"another file system", true}}) {
    SCOPED_TRACE(c.name);
    Pc pc;
    const auto next = pc.dir() / "next" / "Tavo";
    // Declared after pc, so it is destroyed before pc is.
    std::optional<TmpfsMount> tmpfs;
    if (c.other_file_system) {
      tmpfs.emplace(pc.dir() / "next", "1m");
      // The skip leaves the whole test, but by then the case on the same file system has already
      // run.
      if (!tmpfs->mounted()) GTEST_SKIP() << "cannot mount a tmpfs here";
    }
    Incoming in(pc, {{"long.bin", bytes_of(200'000, 'l')}});
    in.offer_and_accept();
    auto link = in.open_data();
    // Half of the 200,000 bytes go out before the folder changes and the other half after it, so
    // the change falls inside the transfer.
    ASSERT_TRUE(link->send_frame(in.files[0].content.substr(0, 100'000)));
    pc.server().set_save_dir(next);
    Incoming::send_file(*link, in.files[0].content, 100'000);
    auto done = wait_state(pc, TransferState::Completed);
    ASSERT_TRUE(done);
    EXPECT_EQ(done->saved_paths.at(0), pc.dir() / "received" / "long.bin");
    EXPECT_EQ(read_file(done->saved_paths.at(0)), in.files[0].content);

    // This transfer is offered and accepted after the change, so it must end in the new folder,
    // which nothing in the test created in the first case.
    Incoming later(pc, {{"later.txt", "after the change"}});
    later.offer_and_accept();
    auto link2 = later.open_data();
    Incoming::send_file(*link2, later.files[0].content);
    auto done2 = wait_state(pc, TransferState::Completed);
    ASSERT_TRUE(done2);
    EXPECT_EQ(done2->saved_paths.at(0), next / "later.txt");
  }
}

// Mask 0 would expose modes that are too wide, and 077 would cut group and other bits, turning
// 0755 into 0700 and 0644 into 0600. The same modes must come out under both.
TEST(SaveFolder, ModesDoNotDependOnTheUmask) {
  for (const mode_t mask : {mode_t{0}, mode_t{077}}) {
    SCOPED_TRACE(mask);
    // The umask belongs to the whole process, so it also holds for the server. It is put back once
    // the transfer is over and before the first ASSERT, which could leave the test early.
    const mode_t before = ::umask(mask);
    Pc pc;
    const auto folder = pc.dir() / "made" / "Tavo";
    pc.server().set_save_dir(folder);
    Incoming in(pc, {{"m.txt", "mode"}});
    in.offer_and_accept();
    auto link = in.open_data();
    Incoming::send_file(*link, in.files[0].content);
    auto done = wait_state(pc, TransferState::Completed);
    ::umask(before);
    ASSERT_TRUE(done);
    auto mode_of = [](const std::filesystem::path& p) {
      struct stat st {};
      EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
      // Drops the file type bits and keeps the permissions together with setuid, setgid and
      // sticky.
      return st.st_mode & 07777;
    };
    EXPECT_EQ(mode_of(folder), 0755u);
    EXPECT_EQ(mode_of(folder.parent_path()), 0755u);
    EXPECT_EQ(mode_of(done->saved_paths.at(0)), 0644u);
  }
}

// A partial file is locked while its transfer may resume: a process that
// ended leaves files nobody holds, and only those are deleted.
TEST(SaveFolder, StalePartialFilesGoOthersStay) {
  // Two servers share one folder: writer owns an interrupted transfer there, and sweeper must
  // delete what nobody holds without touching the writer's file.
  Pc writer;
  Pc sweeper;
  const auto shared = writer.dir() / "shared";
  writer.server().set_save_dir(shared);
  std::filesystem::create_directories(shared);
  // Written after the writer was pointed at the folder and before the sweeper is, so the sweeper
  // finds it there on arrival.
  const auto stale = shared / new_partial_file_name();
  write_file(stale, "left by a crash");
  // Ends like a partial file but does not have a generated name, so the ending alone must not be
  // enough to delete it.
  const auto lookalike = shared / ".not-a-partial.tavo-part";
  write_file(lookalike, "not ours");

  Incoming in(writer, {{"w.bin", bytes_of(50'000, 'w')}});
  in.offer_and_accept();
  {
    auto link = in.open_data();
    ASSERT_TRUE(link->send_frame(in.files[0].content.substr(0, 20'000)));
    ASSERT_TRUE(wait_state(writer, TransferState::Receiving));
    link->close();
  }
  ASSERT_TRUE(wait_state(writer, TransferState::Interrupted));

  sweeper.server().set_save_dir(shared);
  // The deletion may come after set_save_dir has returned, so the test polls for it instead of
  // checking once.
  const auto deadline = Clock::now() + 10s;
  while (std::filesystem::exists(stale) && Clock::now() < deadline) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(std::filesystem::exists(stale));
  EXPECT_TRUE(std::filesystem::exists(lookalike));
  EXPECT_EQ(partial_files_in(shared), 2u);  // the lookalike and the writer's

  // The writer's transfer resumes where it stopped.
  std::optional<DataReady> ready;
  auto link = in.open_data(&ready);
  ASSERT_TRUE(ready);
  // The server reports the 20,000 bytes it kept, and the phone sends only the remaining 30,000.
  // The full comparison below would show a gap or an overlap.
  EXPECT_EQ(ready->have, (std::vector<std::int64_t>{20'000}));
  Incoming::send_file(*link, in.files[0].content, 20'000);
  auto done = wait_state(writer, TransferState::Completed);
  ASSERT_TRUE(done);
  EXPECT_EQ(read_file(shared / "w.bin"), in.files[0].content);
}

// The partial file of an interrupted transfer is replaced by a symbolic link of the same name.
// Resuming must fail, since following the link would put the remaining 20,000 bytes into
// outside.txt.
TEST(SaveFolder, APartialFileSwappedForALinkIsNeverFollowed) {
  Pc pc;
  const auto outside = pc.dir() / "outside.txt";
  write_file(outside, "precious");
  Incoming in(pc, {{"s.bin", bytes_of(30'000, 's')}});
  in.offer_and_accept();
  {
    auto link = in.open_data();
    ASSERT_TRUE(link->send_frame(in.files[0].content.substr(0, 10'000)));
    ASSERT_TRUE(wait_state(pc, TransferState::Receiving));
    link->close();
  }
  ASSERT_TRUE(wait_state(pc, TransferState::Interrupted));
  std::filesystem::path partial;
  // Keeps the last entry seen, which relies on the partial file being the only one in the folder.
  for (const auto& e : std::filesystem::directory_iterator(pc.dir() / "received")) partial = e.path();
  ASSERT_FALSE(partial.empty());
  std::filesystem::remove(partial);
  std::filesystem::create_symlink(outside, partial);

  auto link = in.open_data();
  Incoming::send_file(*link, in.files[0].content, 10'000);
  auto failed = wait_state(pc, TransferState::Failed);
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->reason, "Couldn't save the file: its partial file was replaced");
  // The failure must leave the link's target unchanged and no finished file under the final name.
  EXPECT_EQ(read_file(outside), "precious");
  EXPECT_FALSE(std::filesystem::exists(pc.dir() / "received" / "s.bin"));
}


}  // namespace
}  // namespace tavo::test
