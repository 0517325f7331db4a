// File transfers against the real Server, frame by frame: the PC receiving
// (the phone sends) and the PC sending (the phone receives).
#include <sys/stat.h>

#include <fstream>
#include <numeric>

#include "transfer_fixture.hpp"

namespace tavo::test {
namespace {

// Covers three things in one transfer: a size of zero, a repeated name, and content that spans
// several frames (300,000 bytes in six of 50,000). The repeated a.txt must be saved beside the
// first as "a (1).txt", not over it.
TEST(Receiving, SeveralFilesSameNamesAndAnEmptyOne) {
  Pc pc;
  Incoming in(pc, {{"a.txt", bytes_of(1000, 'a')}, {"empty.bin", ""}, {"a.txt", bytes_of(300'000, 'b')}});
  in.offer_and_accept();
  std::optional<DataReady> ready;
  auto link = in.open_data(&ready);
  ASSERT_TRUE(ready);
  // One entry per offered file, all zero on a fresh transfer.
  EXPECT_EQ(ready->have, (std::vector<std::int64_t>{0, 0, 0}));
  EXPECT_TRUE(ready->done.empty());
  for (const File& f : in.files) Incoming::send_file(*link, f.content);

  auto done = wait_state(pc, TransferState::Completed);
  ASSERT_TRUE(done);
  EXPECT_EQ(done->sent_bytes, 301'000u);
  EXPECT_EQ(done->total_bytes, 301'000u);
  const auto dir = pc.dir() / "received";
  EXPECT_EQ(done->saved_paths, (std::vector<std::filesystem::path>{dir / "a.txt", dir / "empty.bin", dir / "a (1).txt"}));
  EXPECT_EQ(read_file(dir / "a.txt"), in.files[0].content);
  EXPECT_EQ(read_file(dir / "empty.bin"), "");
  EXPECT_EQ(read_file(dir / "a (1).txt"), in.files[2].content);
  auto complete = in.phone.expect<FileComplete>();
  ASSERT_TRUE(complete);
  EXPECT_TRUE(complete->ok);
  // A success carries no message; the failure tests below expect one.
  EXPECT_FALSE(complete->message);
  EXPECT_EQ(partial_files_in(dir), 0u);
}

TEST(Receiving, ManySmallFilesLandInOfferOrder) {
  Pc pc;
  std::vector<File> files;
  for (int i = 0; i < 150; ++i) {
    // Every third name is the same, which gives 50 files called same.txt among the 150. Sizes run
    // from 100 to 5,613 bytes, so each file differs in length as well as in content.
    files.push_back({i % 3 == 0 ? "same.txt" : "f" + std::to_string(i) + ".bin", bytes_of(100 + i * 37, static_cast<char>(i))});
  }
  Incoming in(pc, files);
  in.offer_and_accept();
  auto link = in.open_data();
  for (const File& f : in.files) Incoming::send_file(*link, f.content);
  auto done = wait_state(pc, TransferState::Completed);
  ASSERT_TRUE(done);
  ASSERT_EQ(done->saved_paths.size(), files.size());
  const auto dir = pc.dir() / "received";
  int copies = 0;
  for (std::size_t i = 0; i < files.size(); ++i) {
    std::filesystem::path want = dir / files[i].name;
    // The counter moves only for same.txt, because && stops at the name check otherwise. The first
    // one sees 0 and keeps its plain name; the second sees 1, raises it to 2 and expects "same
    // (1).txt". The last expects "same (49).txt".
    if (files[i].name == "same.txt" && copies++ > 0) want = dir / ("same (" + std::to_string(copies - 1) + ").txt");
    EXPECT_EQ(done->saved_paths[i], want);
    EXPECT_EQ(read_file(want), files[i].content) << want;
  }
  EXPECT_EQ(partial_files_in(dir), 0u);
  pc.expect_no_event(300ms);  // the final state once, nothing after it
}

// Cancelling drops the file in progress but not those whose digest has already been checked. 40 of
// the 60 files are complete, the next one is partly sent and the rest are never started.
TEST(Receiving, CancelAmidManyFilesKeepsEveryVerifiedOne) {
  Pc pc;
  std::vector<File> files;
  for (int i = 0; i < 60; ++i) files.push_back({"f" + std::to_string(i), bytes_of(2000, static_cast<char>(i))});
  Incoming in(pc, files);
  in.offer_and_accept();
  auto link = in.open_data();
  for (int i = 0; i < 40; ++i) Incoming::send_file(*link, in.files[i].content);
  // 500 of 2,000 bytes with no end mark, so file 40 is still open when the cancel arrives.
  ASSERT_TRUE(link->send_frame(std::string_view(in.files[40].content).substr(0, 500)));
  // Wait until the PC has read all of it: its progress reaches 40 files and 500 bytes.
  ASSERT_TRUE(wait_sent_bytes(pc, in.id, 40 * 2000 + 500));
  pc.server().cancel_transfer(in.id);
  auto cancelled = wait_state(pc, TransferState::Cancelled);
  ASSERT_TRUE(cancelled);
  const auto dir = pc.dir() / "received";
  ASSERT_EQ(cancelled->saved_paths.size(), 40u) << "the final event lists every file kept";
  for (int i = 0; i < 40; ++i) EXPECT_EQ(read_file(dir / files[i].name), files[i].content);
  // Neither the final name nor a partial file may remain for the one that was cut off.
  EXPECT_FALSE(std::filesystem::exists(dir / files[40].name));
  EXPECT_EQ(partial_files_in(dir), 0u);
  pc.expect_no_event(300ms);
}

TEST(Receiving, BadContentFailsAndRemovesThePartialFile) {
  // `send` plays a faulty sender on an open data link. `reason` is the text expected both in the
  // PC's Failed event and in the FileComplete sent to the phone.
  struct Case {
    const char* name;
    std::function<void(DataLink&, const std::string&)> send;
    std::string reason;
  };
  const std::string content = bytes_of(5000, 'q');
  const std::vector<Case> cases = {
      {"digest of 31 bytes",
       [](DataLink& l, const std::string& c) {
         // Content and end mark are correct and the digest is a true prefix, so its length is the
         // one thing wrong.
         l.send_frame(c);
         l.send_frame("");
         l.send_frame(digest_of(c).substr(0, 31));
       },
       "\u201Cdoc.pdf\u201D was corrupted in transfer"},
      {"wrong digest",
       [](DataLink& l, const std::string& c) {
         // A full-length digest, but of different content.
         l.send_frame(c);
         l.send_frame("");
         l.send_frame(digest_of(c + "x"));
       },
       "\u201Cdoc.pdf\u201D was corrupted in transfer"},
      {"one byte more than offered",
       [](DataLink& l, const std::string& c) { l.send_frame(c + "!"); },
       "The device sent more data than offered"},
      {"digest before the end of the file",
       [](DataLink& l, const std::string& c) {
         // Ends the file after 10 of 5,000 bytes. The digest is the right one for the full
         // content, so the failure must come from the missing bytes, and the reason says
         // incomplete instead of corrupted.
         l.send_frame(c.substr(0, 10));
         l.send_frame("");
         l.send_frame(digest_of(c));
       },
       "\u201Cdoc.pdf\u201D is incomplete"},
  };
  for (const Case& c : cases) {
    // Each case gets its own PC and phone, because a failed transfer is final and its leftovers
    // would blur the folder checks.
    SCOPED_TRACE(c.name);
    Pc pc;
    Incoming in(pc, {{"doc.pdf", content}});
    in.offer_and_accept();
    auto link = in.open_data();
    c.send(*link, content);
    auto failed = wait_state(pc, TransferState::Failed);
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->reason, c.reason);
    auto complete = in.phone.expect<FileComplete>();
    ASSERT_TRUE(complete);
    EXPECT_FALSE(complete->ok);
    EXPECT_EQ(complete->message, c.reason);
    // The data link ends too, so a sender that is still streaming finds out without waiting for
    // the control message.
    EXPECT_TRUE(link->closed_by_pc());
    EXPECT_EQ(partial_files_in(pc.dir() / "received"), 0u);
    EXPECT_FALSE(std::filesystem::exists(pc.dir() / "received/doc.pdf"));
  }
}

TEST(Receiving, DataConnectionsThatDoNotBelongAreClosed) {
  Pc pc;
  Incoming in(pc, {{"x.bin", bytes_of(100, 'x')}});
  // Sends the offer by hand instead of using offer_and_accept, because the first case needs the
  // time between Offered and accepted.
  ASSERT_TRUE(in.phone.send(in.offer()));
  ASSERT_TRUE(wait_state(pc, TransferState::Offered));
  {
    SCOPED_TRACE("not accepted yet");
    DataLink link(in.phone.identity());
    ASSERT_TRUE(link.connect(pc.port()));
    ASSERT_TRUE(link.send(DataOpen{in.id, in.token, std::nullopt, std::nullopt}));
    EXPECT_TRUE(link.closed_by_pc());
  }
  pc.server().accept_offer(in.id);
  ASSERT_TRUE(wait_state(pc, TransferState::Receiving));
  {
    SCOPED_TRACE("wrong token");
    DataLink link(in.phone.identity());
    ASSERT_TRUE(link.connect(pc.port()));
    // Well formed and as long as the real token, so just its value is wrong.
    ASSERT_TRUE(link.send(DataOpen{in.id, base64_encode(random_bytes(32)), std::nullopt, std::nullopt}));
    EXPECT_TRUE(link.closed_by_pc());
  }
  {
    SCOPED_TRACE("another paired device with the right token");
    // Paired but never connected with a hello. Its data link shows its own identity, so knowing
    // the id and token isn't enough: the transfer is tied to the device that offered it.
    Phone other("Other");
    other.pair_with(pc);
    DataLink link(other.identity());
    ASSERT_TRUE(link.connect(pc.port()));
    ASSERT_TRUE(link.send(DataOpen{in.id, in.token, std::nullopt, std::nullopt}));
    EXPECT_TRUE(link.closed_by_pc());
  }
  {
    // The device gave up on the first (it may be dead without a FIN): the
    // newer one takes over and the first is closed.
    SCOPED_TRACE("a second data connection while one is registered");
    auto first = in.open_data();
    // 40 of the 100 bytes go over the first link. They must survive the takeover, which is why the
    // second link is told 40 and sends the remaining 60.
    ASSERT_TRUE(first->send_frame(in.files[0].content.substr(0, 40)));
    std::optional<DataReady> ready;
    auto second = in.open_data(&ready);
    EXPECT_TRUE(first->closed_by_pc());
    ASSERT_TRUE(ready);
    EXPECT_EQ(ready->have, (std::vector<std::int64_t>{40}));
    Incoming::send_file(*second, in.files[0].content, 40);
    auto done = wait_state(pc, TransferState::Completed);
    ASSERT_TRUE(done);
    EXPECT_EQ(read_file(done->saved_paths.at(0)), in.files[0].content);
  }
}

// Five files of 20,000 to 24,000 bytes. The link breaks after three whole files and 1,000 bytes of
// the fourth, and the transfer must go on from exactly there.
TEST(Receiving, ResumesAfterABrokenDataConnection) {
  Pc pc;
  std::vector<File> files;
  for (int i = 0; i < 5; ++i) files.push_back({"f" + std::to_string(i) + ".bin", bytes_of(20'000 + i * 1000, char('a' + i))});
  Incoming in(pc, files);
  in.offer_and_accept();
  {
    auto link = in.open_data();
    for (int i = 0; i < 3; ++i) Incoming::send_file(*link, files[i].content);
    ASSERT_TRUE(link->send_frame(std::string_view(files[3].content).substr(0, 1000)));
    // Without this wait the close could overtake bytes the PC hasn't counted yet, and the resume
    // point would vary from run to run.
    ASSERT_TRUE(wait_sent_bytes(pc, in.id, 20'000u + 21'000u + 22'000u + 1000u));
    link->close();
  }
  auto interrupted = wait_state(pc, TransferState::Interrupted);
  ASSERT_TRUE(interrupted);

  std::optional<DataReady> ready;
  auto link = in.open_data(&ready);
  ASSERT_TRUE(ready);
  EXPECT_EQ(ready->done, (std::vector<std::uint32_t>{0, 1, 2}));
  // Finished files show 0 here, since they are listed in `done`; `have` counts the bytes of
  // unfinished ones. A sender has to read both lists, or it would send files 0 to 2 again.
  EXPECT_EQ(ready->have, (std::vector<std::int64_t>{0, 0, 0, 1000, 0}));
  auto resumed = wait_state(pc, TransferState::Receiving);
  ASSERT_TRUE(resumed);
  // The resumed count starts at 64,000, not at zero: 63,000 from the finished files plus the 1,000
  // held.
  EXPECT_EQ(resumed->sent_bytes, 20'000u + 21'000u + 22'000u + 1000u);
  Incoming::send_file(*link, files[3].content, 1000);
  Incoming::send_file(*link, files[4].content);
  auto done = wait_state(pc, TransferState::Completed);
  ASSERT_TRUE(done);
  for (const File& f : files) EXPECT_EQ(read_file(pc.dir() / "received" / f.name), f.content) << f.name;
}

TEST(Receiving, NoNewDataConnectionWithinTheResumeWindowFails) {
  ServerOptions options = fast_options();
  // Shortened so that the test needn't sit through the usual window; it must stay below the 5 s
  // wait for Failed.
  options.resume_window = 500ms;
  Pc pc(options);
  Incoming in(pc, {{"big.bin", bytes_of(10'000, 'z')}});
  in.offer_and_accept();
  {
    // The link lives in this block alone. Leaving the block drops the data connection while the
    // phone's control connection stays up.
    auto link = in.open_data();
    ASSERT_TRUE(link->send_frame(std::string_view(in.files[0].content).substr(0, 100)));
    ASSERT_TRUE(wait_sent_bytes(pc, in.id, 100));
  }
  ASSERT_TRUE(wait_state(pc, TransferState::Interrupted));
  auto failed = wait_state(pc, TransferState::Failed, 5s);
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->reason, "Transfer interrupted");
  EXPECT_EQ(partial_files_in(pc.dir() / "received"), 0u);
}

TEST(Receiving, InvalidOffersAreRejected) {
  Pc pc;
  // Has no files of its own: it serves as a paired phone from which the hand-made offers are sent.
  Incoming in(pc, {});
  std::vector<FileInfo> many(1001, FileInfo{0, "a", "x", 1});
  struct Case {
    const char* name;
    FileOffer offer;
  };
  const std::string known = new_uuid_v4();
  // A valid offer that is left unanswered, so that its id is taken when the "known id" case uses
  // it again.
  ASSERT_TRUE(in.phone.send(FileOffer{known, "t", {FileInfo{0, "a", "x", 1}}, std::nullopt}));
  ASSERT_TRUE(wait_state(pc, TransferState::Offered));
  // Three sizes of 2^63-1 add up to 2^64 + 2^63 - 3, which wraps in 64 bits to 2^63 - 3, a
  // plausible positive total. A check on the sum alone would let it pass, so the addition itself
  // must be guarded.
  const std::vector<Case> cases = {
      {"no files", FileOffer{new_uuid_v4(), "t", {}, std::nullopt}},
      {"1001 files", FileOffer{new_uuid_v4(), "t", many, std::nullopt}},
      {"negative size", FileOffer{new_uuid_v4(), "t", {FileInfo{0, "a", "x", -1}}, std::nullopt}},
      {"sizes adding up past 2^64",
       FileOffer{new_uuid_v4(), "t", std::vector<FileInfo>(3, FileInfo{0, "a", "x", INT64_MAX}), std::nullopt}},
      {"known id", FileOffer{known, "t", {FileInfo{0, "b", "x", 1}}, std::nullopt}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(in.phone.send(c.offer));
    auto reject = in.phone.expect<FileReject>();
    ASSERT_TRUE(reject);
    // All cases share one connection, so the id ties each rejection to its own offer.
    EXPECT_EQ(reject->transfer_id, c.offer.transfer_id);
    EXPECT_EQ(reject->reason, "invalid_offer");
  }
  // A rejected offer must not reach the user, so no event may follow the one for the valid offer.
  pc.expect_no_event(200ms);
}

TEST(Receiving, CancelFromEitherSide) {
  for (const bool pc_cancels : {true, false}) {
    SCOPED_TRACE(pc_cancels ? "the PC cancels" : "the device cancels");
    Pc pc;
    Incoming in(pc, {{"one.bin", bytes_of(3000, '1')}, {"two.bin", bytes_of(90'000, '2')}});
    in.offer_and_accept();
    auto link = in.open_data();
    Incoming::send_file(*link, in.files[0].content);
    ASSERT_TRUE(link->send_frame(std::string_view(in.files[1].content).substr(0, 1000)));
    // Makes sure that the first file is complete and the second has begun before the cancel,
    // whichever side sends it.
    ASSERT_TRUE(wait_sent_bytes(pc, in.id, 3000 + 1000));
    if (pc_cancels) {
      pc.server().cancel_transfer(in.id);
    } else {
      ASSERT_TRUE(in.phone.send(Cancel{{in.id}}));
    }
    ASSERT_TRUE(wait_state(pc, TransferState::Cancelled));
    // The PC has to tell the device when it is the one that cancels. When the device cancels, it
    // already knows.
    if (pc_cancels) {
      auto cancel = in.phone.expect<Cancel>();
      ASSERT_TRUE(cancel);
      EXPECT_EQ(cancel->transfer_id, in.id);
    }
    EXPECT_TRUE(link->closed_by_pc());
    EXPECT_EQ(partial_files_in(pc.dir() / "received"), 0u);
    EXPECT_EQ(read_file(pc.dir() / "received/one.bin"), in.files[0].content);  // already saved: kept
    // A final state stays: later answers change nothing.
    pc.server().cancel_transfer(in.id);
    pc.server().decline_offer(in.id);
    EXPECT_EQ(pc.server().transfer(in.id)->state, TransferState::Cancelled);
  }
}

TEST(Receiving, DeclineAndDoubleAccept) {
  Pc pc;
  Incoming in(pc, {{"a", "x"}});
  ASSERT_TRUE(in.phone.send(in.offer()));
  ASSERT_TRUE(wait_state(pc, TransferState::Offered));
  pc.server().decline_offer(in.id);
  auto reject = in.phone.expect<FileReject>();
  ASSERT_TRUE(reject);
  EXPECT_EQ(reject->reason, "declined");
  ASSERT_TRUE(wait_state(pc, TransferState::Declined));
  pc.server().accept_offer(in.id);  // too late: nothing happens
  EXPECT_EQ(pc.server().transfer(in.id)->state, TransferState::Declined);
  auto extra = in.phone.next(300ms);  // no second file_reject, no file_accept
  // A keep-alive Ping may fall into the 300 ms and is harmless; anything else fails the test. The
  // Envelope check comes first because std::get throws on the wrong alternative.
  EXPECT_TRUE(!extra || (std::holds_alternative<Envelope>(*extra) &&
                         std::holds_alternative<Ping>(std::get<Envelope>(*extra).message)));
}

TEST(Receiving, OfferedNamesStayInTheSaveFolder) {
  Pc pc;
  std::vector<File> files;
  // Parent steps, absolute paths, a Windows path, a reserved Windows device name, a bare "..", an
  // empty name and steps hidden in the middle. The transfer must still complete, so bad names are
  // changed instead of refused.
  for (const char* name : {"../../etc/evil", "/abs/path.txt", "C:\\Windows\\win.ini", "con", "..", "", "a/../../b"}) {
    // The content includes the name, so two files that were mixed up or saved over each other
    // would show.
    files.push_back({name, std::string("x") + name});
  }
  Incoming in(pc, files);
  in.offer_and_accept();
  auto link = in.open_data();
  for (const File& f : files) Incoming::send_file(*link, f.content);
  auto done = wait_state(pc, TransferState::Completed);
  ASSERT_TRUE(done);
  ASSERT_EQ(done->saved_paths.size(), files.size());
  for (std::size_t i = 0; i < files.size(); ++i) {
    // Compares the direct parent, so a file in a subfolder of the save folder fails as well.
    EXPECT_EQ(done->saved_paths[i].parent_path(), pc.dir() / "received") << done->saved_paths[i];
    EXPECT_EQ(read_file(done->saved_paths[i]), files[i].content);
  }
  // Index 3 is "con", which Windows reserves; the prefix makes it an ordinary name.
  EXPECT_EQ(done->names[3], "_con");
}

// A real full disk: a 64 KiB tmpfs as the save folder (needs the right to mount).
TEST(Receiving, FullDiskFailsTheTransferAndTellsTheSender) {
  Pc pc;
  const auto mount_point = pc.dir() / "small";
  std::filesystem::create_directories(mount_point);
  const std::string mount = "mount -t tmpfs -o size=64k tavo-test " + mount_point.string() + " 2>/dev/null";
  if (std::system(mount.c_str()) != 0) GTEST_SKIP() << "cannot mount a tmpfs here";
  // Unmounts on each way out of the test, including an ASSERT that returns early. As it is
  // declared after `pc`, it is destroyed first, so the mount is gone before `pc` is torn down.
  struct Unmount {
    std::string cmd;
    ~Unmount() { (void)std::system(cmd.c_str()); }
  } unmount{"umount " + mount_point.string()};

  // Set before the offer, so that the files go to the small disk.
  pc.server().set_save_dir(mount_point);
  Incoming in(pc, {{"fits.txt", "small"}, {"huge.bin", bytes_of(300'000, 'h')}});
  in.offer_and_accept();
  auto link = in.open_data();
  Incoming::send_file(*link, in.files[0].content);
  for (std::size_t at = 0; at < in.files[1].content.size(); at += 50'000) {
    // The PC may close the link once a write fails, so a failed send is expected here and just
    // ends the loop. The 300,000 bytes can't fit in 65,536.
    if (!link->send_frame(std::string_view(in.files[1].content).substr(at, 50'000))) break;
  }
  auto failed = wait_state(pc, TransferState::Failed);
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->reason, "Couldn't save the file: No space left on device");
  auto complete = in.phone.expect<FileComplete>();
  ASSERT_TRUE(complete);
  EXPECT_FALSE(complete->ok);
  EXPECT_EQ(complete->message, failed->reason);
  EXPECT_EQ(partial_files_in(mount_point), 0u);
  EXPECT_EQ(read_file(mount_point / "fits.txt"), "small");  // saved before: kept
}

// ------------------------------------------------------------ the PC sends

TEST(Sending, FilesStreamInOrderAndCompleteOnConfirmation) {
  Pc pc;
  Outgoing out(pc, {{"notes.md", bytes_of(1000, 'n')}, {"zero.bin", ""}, {"photo.jpg", bytes_of(300'000, 'p')}});
  out.offer_and_accept();
  EXPECT_EQ(out.offer.files.size(), 3u);
  // The type follows from the file name's extension: .md counts as plain text.
  EXPECT_EQ(out.offer.files[0].mime, "text/plain");
  EXPECT_EQ(out.offer.files[2].mime, "image/jpeg");
  EXPECT_EQ(out.offer.files[2].size, 300'000);
  EXPECT_FALSE(out.offer.purpose);
  auto link = out.open_data();
  for (std::size_t i = 0; i < 3; ++i) {
    std::size_t frames = 0;
    auto content = Outgoing::read_file_frames(*link, &frames);
    ASSERT_TRUE(content) << i;
    EXPECT_EQ(*content, out.contents[i]);
    if (i == 2) {
      // 300,000 bytes make two full frames of 131,072 and a last one of 37,856.
      EXPECT_EQ(frames, 3u);  // 128 KiB frames
    }
  }
  EXPECT_TRUE(link->closed_by_pc());  // sending direction shut down after the last digest
  link->close();
  // Sending the last byte doesn't complete the transfer. The PC waits until the phone confirms
  // that it has saved the files.
  ASSERT_TRUE(out.phone.send(FileComplete{out.id, true, std::nullopt}));
  auto done = wait_state(pc, TransferState::Completed);
  ASSERT_TRUE(done);
  EXPECT_EQ(done->sent_bytes, 301'000u);
  EXPECT_EQ(done->direction, Direction::Outgoing);
  EXPECT_TRUE(done->saved_paths.empty());
}

TEST(Sending, ResumeSkipsWhatTheReceiverHolds) {
  Pc pc;
  Outgoing out(pc, {{"a.bin", bytes_of(5000, 'a')}, {"b.bin", bytes_of(300, 'b')}, {"c.bin", bytes_of(7000, 'c')}});
  out.offer_and_accept();
  // File 0 is done. For file 1 the phone claims 500 bytes of a 300-byte file, and file 2 has no
  // entry at all. The PC must cut the claim to the file's size and take the missing entry as 0.
  auto link = out.open_data({0, 500}, {0});
  auto resumed = wait_state(pc, TransferState::Sending);
  ASSERT_TRUE(resumed);
  // 5,000 for the finished file plus 300, not 500, for the second.
  EXPECT_EQ(resumed->sent_bytes, 5300u);
  // File 0 is skipped; file 1 starts at its end: only the end mark and digest.
  auto end_mark = link->read_frame();
  ASSERT_TRUE(end_mark);
  EXPECT_TRUE(end_mark->empty());
  auto digest = link->read_frame();
  ASSERT_TRUE(digest);
  // The digest is that of the whole file, although none of its bytes went over this link.
  EXPECT_EQ(*digest, digest_of(out.contents[1]));
  auto c = Outgoing::read_file_frames(*link);
  ASSERT_TRUE(c);
  EXPECT_EQ(*c, out.contents[2]);
}

TEST(Sending, FailuresAfterTheLastByteOrABreak) {
  ServerOptions options = fast_options();
  options.confirm_timeout = 500ms;
  options.resume_window = 500ms;
  {
    SCOPED_TRACE("no confirmation");
    Pc pc(options);
    Outgoing out(pc, {{"a.bin", bytes_of(1000, 'a')}});
    out.offer_and_accept();
    auto link = out.open_data();
    // Reads everything to the end but never sends FileComplete, so confirm_timeout is what ends
    // the transfer.
    ASSERT_TRUE(Outgoing::read_file_frames(*link));
    auto failed = wait_state(pc, TransferState::Failed, 5s);
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->reason, "No confirmation from the device");
  }
  {
    SCOPED_TRACE("broken data connection and no new one");
    Pc pc(options);
    // 8 MiB is 64 full frames. The phone reads one and closes, which leaves the PC in the middle
    // of the file and not waiting for a confirmation.
    Outgoing out(pc, {{"big.bin", bytes_of(8 << 20, 'b')}});
    out.offer_and_accept();
    auto link = out.open_data();
    ASSERT_TRUE(link->read_frame());
    link->close();
    ASSERT_TRUE(wait_state(pc, TransferState::Interrupted));
    auto failed = wait_state(pc, TransferState::Failed, 5s);
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->reason, "Transfer interrupted");
  }
}

TEST(Sending, OfferRefusals) {
  Pc pc;
  Outgoing out(pc, {{"ok.txt", "fine"}});
  std::filesystem::create_directories(pc.dir() / "outbox/folder");
  // The link's target doesn't exist, so the path is there but can't be opened.
  std::filesystem::create_symlink(pc.dir() / "outbox/missing", pc.dir() / "outbox/dangling");
  // Turns both outcomes into text, so that one comparison covers acceptance and the exact refusal.
  // An accepted call really registers an offer.
  auto refusal = [&](const std::string& device, std::vector<std::filesystem::path> paths) {
    auto r = pc.server().offer_files(device, paths);
    return r ? std::string("accepted") : r.error().text();
  };
  const auto ok = out.paths[0];
  // One bad path refuses the whole offer, even next to a good one.
  EXPECT_EQ(refusal(out.phone.id(), {ok, pc.dir() / "outbox/folder"}), "“" "folder" "” is not a file");
  EXPECT_EQ(refusal(out.phone.id(), {ok, pc.dir() / "outbox/dangling"}), "“" "dangling" "” can't be read");
  EXPECT_EQ(refusal(out.phone.id(), {}), "nothing to send");
  // One over the limit; the last call below shows that exactly 1,000 pass and that the same path
  // may be repeated.
  EXPECT_EQ(refusal(out.phone.id(), std::vector<std::filesystem::path>(1001, ok)), "too many files");
  EXPECT_EQ(refusal(std::string(64, 'd'), {ok}), "that device isn't connected or can't receive files");
  // Connected like the other phone but without file.receive. It gets the same answer as an unknown
  // device.
  Outgoing deaf(pc, {}, {"clipboard.text"});
  EXPECT_EQ(refusal(deaf.phone.id(), {ok}), "that device isn't connected or can't receive files");
  EXPECT_EQ(refusal(out.phone.id(), std::vector<std::filesystem::path>(1000, ok)), "accepted");
  pc.expect_event<event::Transfer>();  // only the accepted offer was registered
  pc.expect_no_event(200ms);
}

TEST(Sending, ControlMessagesAboutTheTransfer) {
  Pc pc;
  Outgoing out(pc, {{"a.txt", "abc"}});
  out.offer_and_accept();
  // Another device's answers about this transfer are ignored.
  Phone other("Other");
  other.pair_with(pc);
  ASSERT_TRUE(other.connect_and_hello(pc));
  // Taken off the queue so that the check for silence below sees just the effects of the two
  // messages.
  pc.expect_event<event::PeerConnected>();
  ASSERT_TRUE(other.send(FileComplete{out.id, true, std::nullopt}));
  ASSERT_TRUE(other.send(Cancel{{out.id}}));
  pc.expect_no_event(300ms);
  // A failure report without a message.
  ASSERT_TRUE(out.phone.send(FileComplete{out.id, false, std::nullopt}));
  // The phone may report a failure before it has opened a data connection. With no message from
  // it, the PC supplies its own text.
  auto failed = wait_state(pc, TransferState::Failed);
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->reason, "The device couldn't save the files");
  // Final: a later cancel changes nothing and sends nothing.
  pc.server().cancel_transfer(out.id);
  EXPECT_EQ(pc.server().transfer(out.id)->state, TransferState::Failed);
}

}  // namespace
}  // namespace tavo::test

namespace tavo::test {
namespace {

// A rough figure for development (run by hand with --gtest_also_run_disabled_tests
// in a Release build); the benchmark in bench/ is the real measure.
TEST(Throughput, DISABLED_DeviceSendsToThePc) {
  // TAVO_MIB sets the size of the file in MiB; 256 if it is unset. A value that isn't a number
  // makes std::stoul throw.
  const std::size_t mib = std::getenv("TAVO_MIB") ? std::stoul(std::getenv("TAVO_MIB")) : 256;
  Pc pc;
  // Used for its paired phone alone; the offer comes from device::offer, which works on a real
  // file.
  Incoming in(pc, {});
  const auto path = pc.dir() / "big.bin";
  {
    // The block closes the file, and so flushes it, before device::offer looks at it.
    std::ofstream f(path, std::ios::binary);
    std::string chunk = bytes_of(1 << 20, 'x');
    for (std::size_t i = 0; i < mib; ++i) f.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
  }
  auto o = device::offer({path});
  ASSERT_TRUE(o);
  ASSERT_TRUE(in.phone.send(o->offer));
  ASSERT_TRUE(wait_state(pc, TransferState::Offered));
  pc.server().accept_offer(o->offer.transfer_id);
  Runtime rt(1);
  device::PcAddress addr{*device::client_context(in.phone.identity()), "127.0.0.1", pc.port(), pc.identity().device_id};
  // The clock starts after the offer is accepted and stops at Completed, so the figure includes
  // the PC's checking and saving, not just the sending.
  const auto start = Clock::now();
  auto sent = rt.run(device::send_data(addr, *o), 600s);
  ASSERT_TRUE(sent);
  ASSERT_TRUE(wait_state(pc, TransferState::Completed, 120s));
  const double secs = std::chrono::duration<double>(Clock::now() - start).count();
  // One MiB is 1.048576 MB, so 256 MiB in 1 s prints as 268 MB/s.
  std::printf("device -> PC: %zu MiB in %.2f s = %.0f MB/s\n", mib, secs, mib * 1.048576 / secs);
}

}  // namespace
}  // namespace tavo::test
