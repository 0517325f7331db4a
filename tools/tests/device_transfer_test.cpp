// The device's side of file transfers, against a minimal PC of the test's own
// over real TLS on 127.0.0.1: it answers data_open and receives or streams
// files the way the PC's data channel does.
#include "transfer.hpp"

#include <asio/ip/tcp.hpp>
#include <asio/ssl.hpp>
#include <asio/use_awaitable.hpp>

#include <set>

#include "harness.hpp"
#include "tavo/crypto.hpp"
#include "tavo/frame.hpp"
#include "testing.hpp"

namespace tavo::test {
namespace {

namespace fs = std::filesystem;
using device::DataError;
using device::DataOptions;
using device::IncomingTransfer;
using device::PcAddress;
using device::testing::DataCut;
using Stream = asio::ssl::stream<asio::ip::tcp::socket>;
using Kind = DataError::Kind;

// The bytes depend only on `seed` and their position: the same call gives the same string again,
// and a shorter one is a prefix of a longer one with that seed. offer_files relies on this when it
// builds the file and the expected content in two separate calls. The unsigned arithmetic wraps by
// design. With seed 0, x starts at 1, becomes 1015568748 after one step, and its top byte gives
// 60, the character '<'.
std::string pattern(std::size_t n, unsigned seed) {
  std::string s(n, '\0');
  std::uint32_t x = seed * 2654435761u + 1;
  for (char& c : s) {
    x = x * 1664525u + 1013904223u;
    c = static_cast<char>(x >> 24);
  }
  return s;
}

std::string as_string(std::span<const std::uint8_t> b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

// Failures are thrown, not returned: the fake PC's coroutines run under `use_future`, so an
// exception ends up in their future and comes out of wait() in the test.
asio::awaitable<void> write_message(Stream& s, Message m) {
  auto bytes = encode_message(m);
  if (!bytes) throw std::runtime_error(bytes.error().text());
  auto written = co_await write_frame(s, as_bytes(*bytes));
  if (!written) throw std::runtime_error(written.error().text);
}

// The test's PC: the TLS server end, nothing else.
class FakePc {
 public:
  // Port 0 lets the system choose a free port, which address() then reads back. `identity_` has to
  // stay declared before `ctx_`, since members are built in declaration order and the TLS config
  // is made from it.
  FakePc(asio::io_context& io, const fs::path& dir)
      : identity_(make_test_identity(dir / "pc", "Fake PC")),
        ctx_(*build_server_tls_config(identity_)),
        acceptor_(io, {asio::ip::make_address("127.0.0.1"), 0}) {}

  // What a paired device knows of this PC: where it listens, and the device id its certificate
  // must match. A test can change `pc_id` in the result to play the wrong PC.
  PcAddress address(const DeviceIdentity& device) const {
    return {*device::client_context(device), "127.0.0.1", acceptor_.local_endpoint().port(), identity_.device_id};
  }

  // Takes one connection per call. The stream sits on the heap so that its address stays fixed
  // while a FrameReader refers to it. With `use_awaitable`, a failed accept or handshake throws.
  asio::awaitable<std::unique_ptr<Stream>> accept() {
    auto socket = co_await acceptor_.async_accept(asio::use_awaitable);
    auto s = std::make_unique<Stream>(std::move(socket), *ctx_);
    co_await s->async_handshake(asio::ssl::stream_base::server, asio::use_awaitable);
    co_return s;
  }

 private:
  DeviceIdentity identity_;
  TlsContext ctx_;
  asio::ip::tcp::acceptor acceptor_;
};

// Reads the first frame of a data connection, which must be a data_open. An error, an early close
// and any other message all throw, so a test fails in wait() and not later on missing fields.
asio::awaitable<DataOpen> read_data_open(FrameReader<Stream>& reader) {
  auto frame = co_await reader.next_frame();
  if (!frame || !*frame) throw std::runtime_error("no data_open");
  auto env = decode_message(**frame);
  if (!env || !std::holds_alternative<DataOpen>(env->message)) throw std::runtime_error("not data_open");
  co_return std::get<DataOpen>(env->message);
}

// What the PC holds of an offer the device sends; it persists across data
// connections, as the PC's partial files do.
struct PcHolds {
  // One entry per offered file, all empty at first. The count must match the offer, because
  // pc_receives takes the end of the transfer from it.
  explicit PcHolds(std::size_t n) : files(n) {}
  std::vector<std::string> files;
  std::set<std::uint32_t> done;
  // Changes only what data_ready claims; `files` keeps its real content, so digests are still
  // checked against the real bytes.
  std::optional<std::vector<std::int64_t>> have_override;  // sent instead of the held lengths
  // Of the last data connection:
  std::optional<DataOpen> open;
  // Goes back to 0 at the start of each connection, so a later send can be checked for carrying no
  // content at all.
  std::size_t content_frames = 0;
  std::size_t largest_frame = 0;
  // Once set it stays set, so a false value after several connections speaks for all of them.
  bool bad_digest = false;
};

// The PC as receiver: data_ready, then content frames, end marks, digests.
asio::awaitable<void> pc_receives(FakePc* pc, PcHolds* held) {
  auto s = co_await pc->accept();
  FrameReader<Stream> reader(*s);
  held->open = co_await read_data_open(reader);
  held->content_frames = 0;
  const std::size_t n = held->files.size();
  DataReady ready{held->open->transfer_id, {}, {held->done.begin(), held->done.end()}};
  for (const auto& f : held->files) ready.have.push_back(static_cast<std::int64_t>(f.size()));
  if (held->have_override) ready.have = *held->have_override;
  const Message reply = ready;
  co_await write_message(*s, reply);

  // Finds the next file still to come, as the device should also skip those in `done`. With done =
  // {0} and two files, next_index(0) gives 1; after file 1 it gives 2, which equals `n` and means
  // that no further frame is expected.
  auto next_index = [&](std::size_t from) {
    while (from < n && held->done.count(static_cast<std::uint32_t>(from))) ++from;
    return from;
  };
  std::size_t index = next_index(0);
  bool end_mark = false;
  for (;;) {
    auto frame = co_await reader.next_frame();
    if (!frame || !*frame) co_return;
    const auto payload = **frame;
    if (index >= n) throw std::runtime_error("a frame after the last file");
    // This test comes before the one for an empty payload because the frame after an end mark is
    // the digest whatever its length. An empty file therefore arrives as just an end mark and a
    // digest.
    if (end_mark) {
      // The hash covers all bytes held for the file, including those from earlier connections.
      // After a wrong digest the file still counts as done, so the exchange goes on and the test
      // finds the problem in `bad_digest`.
      if (payload.size() != 32 || as_string(payload) != as_string(sha256(held->files[index]))) held->bad_digest = true;
      held->done.insert(static_cast<std::uint32_t>(index));
      index = next_index(index + 1);
      end_mark = false;
    } else if (payload.empty()) {
      end_mark = true;
    } else {
      held->files[index] += as_string(payload);
      ++held->content_frames;
      held->largest_frame = std::max(held->largest_frame, payload.size());
    }
  }
}

// ExtraByte and ShortFile change the content but keep the digest of the intact file; the two
// digest faults send the content unchanged. ShortFile needs at least one byte left to send.
enum class Fault { None, ExtraByte, WrongDigest, ShortDigest, ShortFile };

// The PC as sender: streams from the device's have/done, like the PC's data
// channel (no data_ready), with an optional fault in file 0.
asio::awaitable<DataOpen> pc_sends(FakePc* pc, std::vector<std::string> files, Fault fault) {
  auto s = co_await pc->accept();
  FrameReader<Stream> reader(*s);
  const DataOpen open = co_await read_data_open(reader);
  // Needs a data_open from a receiving device, with `done` set and one `have` entry for each file.
  const std::set<std::uint32_t> done(open.done->begin(), open.done->end());
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (done.count(static_cast<std::uint32_t>(i))) continue;
    // The limit keeps substr() within the string if the device claims more than the file has. For
    // 300,000 bytes with 150,000 held, the second half is sent.
    const std::size_t start = std::min<std::size_t>(static_cast<std::size_t>((*open.have)[i]), files[i].size());
    std::string content = files[i].substr(start);
    // Taken over the whole file and not just the part sent now, since the device checks the
    // complete file after a resume.
    std::string digest = as_string(sha256(files[i]));
    if (i == 0 && fault == Fault::ExtraByte) content += 'x';
    if (i == 0 && fault == Fault::ShortFile) content.pop_back();
    if (i == 0 && fault == Fault::WrongDigest) digest[5] ^= 1;
    if (i == 0 && fault == Fault::ShortDigest) digest.pop_back();
    for (std::size_t at = 0; at < content.size(); at += CHUNK_SIZE) {
      const auto chunk = as_bytes(std::string_view(content).substr(at, CHUNK_SIZE));
      auto w = co_await write_frame(*s, chunk);
      if (!w) co_return open;  // the device hung up
    }
    // A frame with no payload is the end mark. The loop above can't produce one by accident: it
    // stops once `at` reaches the size, so an empty file gives no content frames.
    const std::span<const std::uint8_t> end_mark;
    auto w = co_await write_frame(*s, end_mark);
    const auto digest_bytes = as_bytes(digest);
    if (w) w = co_await write_frame(*s, digest_bytes);
    if (!w) co_return open;
  }
  // Ends TLS properly, so the device sees a regular close. `as_tuple` turns an error into a
  // result, which is dropped here: a device that has already hung up must not fail the test.
  co_await s->async_shutdown(asio::experimental::as_tuple(asio::use_awaitable));
  co_return open;
}

// Call it once per future, as get() uses the result up. It also rethrows whatever the coroutine
// threw, so an error in the fake PC fails the test. The limit keeps a stuck exchange from blocking
// the run.
template <class T>
T wait(std::future<T>& f) {
  if (f.wait_for(10s) != std::future_status::ready) throw std::runtime_error("the fake PC did not finish");
  return f.get();
}

class DeviceTransfer : public ::testing::Test {
 protected:
  // Relies on the order of the members: `dir_` and `rt_` come first because both identities are
  // stored in the folder and the acceptor needs the runtime's io_context.
  DeviceTransfer() : device_(make_test_identity(dir_ / "device", "Phone")), pc_(rt_.io(), dir_.path()) {}

  PcAddress address() const { return pc_.address(device_); }

  // Files with these sizes in the test folder, offered.
  device::OutgoingOffer offer_files(const std::vector<std::size_t>& sizes) {
    // Meant for one call per test: the names start at out0.bin each time, while `contents_` keeps
    // growing and would no longer line up with the file indexes.
    std::vector<fs::path> paths;
    for (std::size_t i = 0; i < sizes.size(); ++i) {
      paths.push_back(dir_ / ("out" + std::to_string(i) + ".bin"));
      write_file(paths.back(), pattern(sizes[i], static_cast<unsigned>(i)));
      contents_.push_back(pattern(sizes[i], static_cast<unsigned>(i)));
    }
    auto made = device::offer(paths);
    EXPECT_TRUE(made);
    return *made;
  }

  // `cut`: the data connection is cut on purpose (testing.hpp).
  Expected<void, DataError> send(const device::OutgoingOffer& o, PcHolds& held, std::optional<DataCut> cut = {},
                                 device::ProgressFn progress = {}) {
    // The PC side is started first, so that it can answer while run() blocks this thread with the
    // device's side.
    auto pc_done = asio::co_spawn(rt_.io(), pc_receives(&pc_, &held), asio::use_future);
    Expected<void, DataError> r;
    if (cut) {
      r = rt_.run(device::testing::send_data(address(), o, *cut, {}, std::move(progress)));
    } else {
      r = rt_.run(device::send_data(address(), o, {}, std::move(progress)));
    }
    // `held` may be read only after this: until the coroutine ends it can still be writing there,
    // even when the device's side has already returned.
    wait(pc_done);
    return r;
  }

  // An offer from the PC, as the device gets it on the control connection.
  static FileOffer pc_offer(const std::vector<std::pair<std::string, std::string>>& files) {
    // Each offer gets its own id and token. Names are passed on exactly as given, so tests can
    // offer ones the device has to clean up.
    FileOffer offer{new_uuid_v4(), base64_encode(random_bytes(32)), {}, std::nullopt};
    for (std::size_t i = 0; i < files.size(); ++i) {
      offer.files.push_back(FileInfo{static_cast<std::uint32_t>(i), files[i].first, "application/octet-stream",
                                     static_cast<std::int64_t>(files[i].second.size())});
    }
    return offer;
  }

  // `seen` receives the data_open that the device sent, also when the transfer fails. The files
  // are copied into the coroutine, so the caller's list stays unchanged for a later attempt.
  Expected<std::vector<fs::path>, DataError> receive(IncomingTransfer& t, std::vector<std::string> files,
                                                     Fault fault, DataOpen* seen, std::optional<DataCut> cut = {}) {
    auto pc_done = asio::co_spawn(rt_.io(), pc_sends(&pc_, std::move(files), fault), asio::use_future);
    auto r = cut ? rt_.run(device::testing::receive_data(t, address(), *cut)) : rt_.run(t.receive_data(address()));
    *seen = wait(pc_done);
    return r;
  }

  TempDir dir_;
  Runtime rt_{1};
  DeviceIdentity device_;
  FakePc pc_;
  std::vector<std::string> contents_;
};

TEST(DeviceOffer, DescribesFilesAndRefusesWhatItCannotSend) {
  TempDir dir;
  write_file(dir / "Song.MP3", "12345");
  write_file(dir / "empty", "");
  fs::create_directory(dir / "folder");

  auto made = device::offer({dir / "Song.MP3", dir / "empty"});
  ASSERT_TRUE(made);
  const FileOffer& o = made->offer;
  EXPECT_EQ(o.transfer_id.size(), 36u);
  // In the 8-4-4-4-12 layout of a UUID, position 14 is the first digit of the third group, which
  // holds the version.
  EXPECT_EQ(o.transfer_id[14], '4');
  // 32 bytes in base64 take 11 groups of 4 characters, padding included: 44.
  ASSERT_EQ(o.token.size(), 44u);
  EXPECT_EQ(base64_decode(o.token)->size(), 32u);
  EXPECT_FALSE(o.purpose);
  const std::vector<FileInfo> want = {{0, "Song.MP3", "audio/mpeg", 5}, {1, "empty", "application/octet-stream", 0}};
  EXPECT_EQ(o.files, want);
  EXPECT_EQ(made->total_bytes(), 5u);
  // A second offer of the same file must not reuse the token.
  EXPECT_NE(device::offer({dir / "empty"})->offer.token, o.token);

  struct Case {
    std::vector<fs::path> paths;
    std::string text;
  };
  // In the second case the first path is fine: one unusable path refuses the whole offer.
  const std::vector<Case> cases = {
      {{}, "nothing to send"},
      {{dir / "empty", dir / "folder"}, "\u201c" "folder" "\u201d is not a file"},
      {{dir / "missing.txt"}, "\u201c" "missing.txt" "\u201d can't be read"},
  };
  for (const Case& c : cases) {
    auto refused = device::offer(c.paths);
    ASSERT_FALSE(refused) << c.text;
    EXPECT_EQ(refused.error().text(), c.text);
  }
}

TEST(DeviceOffer, ControlMessagesReadAsNewsOfTheirTransferOnly) {
  using News = device::TransferNews;
  const std::string id = "t1";
  struct Case {
    Message message;
    std::optional<News> news;
  };
  // A failure without a reason gets a default text. Messages with another transfer's id, or with
  // none, give no news.
  const std::vector<Case> cases = {
      {FileAccept{{id}}, News{News::Kind::Accepted, ""}},
      {FileReject{id, "declined"}, News{News::Kind::Declined, "declined"}},
      {FileComplete{id, true, std::nullopt}, News{News::Kind::Completed, ""}},
      {FileComplete{id, false, "disk full"}, News{News::Kind::Failed, "disk full"}},
      {FileComplete{id, false, std::nullopt}, News{News::Kind::Failed, "The PC couldn't save the files"}},
      {Cancel{{id}}, News{News::Kind::Cancelled, ""}},
      {Cancel{{"t2"}}, std::nullopt},
      {FileComplete{"t2", true, std::nullopt}, std::nullopt},
      {Ping{{1}}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(type_string(c.message));
    EXPECT_EQ(device::transfer_news(c.message, id), c.news);
  }
}

TEST_F(DeviceTransfer, SendsEveryFileInFramesWithDigests) {
  // One file that needs several frames, one with no content and one that fits in a single frame.
  const auto o = offer_files({300'000, 0, 5});
  PcHolds held(3);
  std::vector<std::pair<std::uint64_t, std::uint64_t>> progress;
  auto r = send(o, held, {}, [&](std::uint64_t done, std::uint64_t total) { progress.emplace_back(done, total); });
  ASSERT_TRUE(r) << r.error().text;

  EXPECT_EQ(held.open->transfer_id, o.offer.transfer_id);
  EXPECT_EQ(held.open->token, o.offer.token);
  EXPECT_FALSE(held.open->have);  // only a receiver says what it holds
  EXPECT_FALSE(held.open->done);
  // Compared inside EXPECT_TRUE so that a failure doesn't print 300,000 bytes.
  EXPECT_TRUE(held.files == contents_);
  EXPECT_EQ(held.done, (std::set<std::uint32_t>{0, 1, 2}));
  EXPECT_FALSE(held.bad_digest);
  EXPECT_EQ(held.content_frames, 4u);  // 3 for the first file, none for the empty one
  EXPECT_EQ(held.largest_frame, CHUNK_SIZE);
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.back(), std::make_pair(o.total_bytes(), o.total_bytes()));
  // Pairs compare by their first value, so this shows that the count of bytes done never goes
  // back.
  EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
}

TEST_F(DeviceTransfer, SendingResumesFromWhatThePcHolds) {
  const auto o = offer_files({300'000, 300});
  PcHolds held(2);
  // The cut falls inside the first file, so the PC is left with exactly its first 200,000 bytes
  // and nothing of the second.
  auto r = send(o, held, DataCut{200'000});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), (DataError{Kind::Stopped, "stopped after 200000 bytes"}));
  EXPECT_TRUE(held.files[0] == contents_[0].substr(0, 200'000));

  r = send(o, held);
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_TRUE(held.files == contents_);
  EXPECT_FALSE(held.bad_digest);

  // done lists file 0, have for file 1 is beyond its size: only its end mark
  // and digest go, the digest covering the bytes the PC already has.
  held.done = {0};
  // File 1 has 300 bytes, so the claimed 500 lies past its end. The PC really holds all 300 from
  // the send before, which is why the digest can still match.
  held.have_override = std::vector<std::int64_t>{0, 500};
  r = send(o, held);
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(held.content_frames, 0u);
  EXPECT_EQ(held.done, (std::set<std::uint32_t>{0, 1}));
  EXPECT_FALSE(held.bad_digest);
}

TEST_F(DeviceTransfer, AFileThatShrankFailsTheSend) {
  const auto o = offer_files({1000});
  // The offer still says 1,000 bytes while the file now has 5. A new connection can't repair that,
  // so the error must not be resumable.
  write_file(o.paths[0], "short");
  PcHolds held(1);
  auto r = send(o, held);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), (DataError{Kind::Failed, "A file changed or disappeared while sending"}));
  EXPECT_FALSE(r.error().resumable());
}

TEST_F(DeviceTransfer, ReceivesIntoFreeNamesAndReportsCompletion) {
  const std::vector<std::string> files = {pattern(300'000, 1), "", "same name"};
  fs::create_directories(dir_ / "in");
  write_file(dir_ / "in" / "a.txt", "already here");
  // The second name loses its folders and becomes another a.txt; with a.txt and "a (1).txt" taken,
  // it is saved as "a (2).txt". In the third, `<` and `>` each become an underscore.
  auto t = IncomingTransfer::from_offer(pc_offer({{"a.txt", files[0]}, {"../../x/a.txt", files[1]}, {"b<c>.txt", files[2]}}),
                                        dir_ / "in");
  ASSERT_TRUE(t);
  DataOpen seen;
  auto r = receive(*t, files, Fault::None, &seen);
  ASSERT_TRUE(r) << r.error().text;

  EXPECT_EQ(seen.token, t->offer().token);
  EXPECT_EQ(seen.have, (std::vector<std::int64_t>{0, 0, 0}));
  // Present but empty, unlike a sender's data_open, which leaves the field out.
  EXPECT_EQ(seen.done, std::vector<std::uint32_t>{});
  const std::vector<fs::path> want = {dir_ / "in" / "a (1).txt", dir_ / "in" / "a (2).txt", dir_ / "in" / "b_c_.txt"};
  EXPECT_EQ(*r, want);
  for (std::size_t i = 0; i < files.size(); ++i) EXPECT_TRUE(read_file(want[i]) == files[i]) << i;
  EXPECT_TRUE(partial_files(dir_ / "in").empty());
  EXPECT_EQ(t->completion(), (FileComplete{t->id(), true, std::nullopt}));
}

TEST_F(DeviceTransfer, ReceivingResumesFromThePartialFile) {
  const std::vector<std::string> files = {pattern(300'000, 1), pattern(1000, 2), pattern(10, 3)};
  auto t = IncomingTransfer::from_offer(pc_offer({{"one", files[0]}, {"two", files[1]}, {"three", files[2]}}),
                                        dir_ / "in");
  ASSERT_TRUE(t);
  DataOpen seen;
  // In the middle of a frame of the first file.
  auto r = receive(*t, files, Fault::None, &seen, DataCut{150'000});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), (DataError{Kind::Stopped, "stopped after 150000 bytes"}));
  ASSERT_TRUE(t->partial_path());
  // The bytes of the unfinished frame are kept too, not just whole frames.
  EXPECT_TRUE(read_file(*t->partial_path()) == files[0].substr(0, 150'000));
  EXPECT_EQ(t->data_open().have, (std::vector<std::int64_t>{150'000, 0, 0}));

  // The rest of the first file and 10 bytes of the second.
  r = receive(*t, files, Fault::None, &seen, DataCut{150'000 + 10});
  ASSERT_FALSE(r);
  // The cut counts the bytes of one connection: 150,000 complete the first file and 10 go to the
  // second.
  EXPECT_EQ(seen.have, (std::vector<std::int64_t>{150'000, 0, 0}));
  EXPECT_EQ(t->saved_paths(), std::vector<fs::path>{dir_ / "in" / "one"});

  r = receive(*t, files, Fault::None, &seen);
  ASSERT_TRUE(r) << r.error().text;
  // A finished file reports 0 here and is listed in `done` instead; only the second file has a
  // partial length.
  EXPECT_EQ(seen.have, (std::vector<std::int64_t>{0, 10, 0}));
  EXPECT_EQ(seen.done, std::vector<std::uint32_t>{0});
  for (std::size_t i = 0; i < files.size(); ++i) EXPECT_TRUE(read_file((*r)[i]) == files[i]) << i;
  EXPECT_TRUE(partial_files(dir_ / "in").empty());
}

TEST_F(DeviceTransfer, BadDataFailsAndDeletesThePartialFile) {
  struct Case {
    Fault fault;
    std::string text;
  };
  const std::vector<Case> cases = {
      {Fault::ExtraByte, "The PC sent more data than offered"},
      {Fault::WrongDigest, "\u201c" "r.txt" "\u201d was corrupted in transfer"},
      {Fault::ShortDigest, "\u201c" "r.txt" "\u201d was corrupted in transfer"},
      {Fault::ShortFile, "\u201c" "r.txt" "\u201d is incomplete"},
  };
  // The offer says 200,000 bytes, so ExtraByte delivers 200,001 and ShortFile 199,999.
  const std::vector<std::string> files = {pattern(200'000, 4)};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto t = IncomingTransfer::from_offer(pc_offer({{"r.txt", files[0]}}), dir_ / "in");
    ASSERT_TRUE(t);
    DataOpen seen;
    auto r = receive(*t, files, c.fault, &seen);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), (DataError{Kind::Failed, c.text}));
    EXPECT_TRUE(partial_files(dir_ / "in").empty());
    // The cases share one folder, so a file left behind by one would also change the name the next
    // one gets.
    EXPECT_FALSE(fs::exists(dir_ / "in" / "r.txt"));
    EXPECT_EQ(t->completion(), (FileComplete{t->id(), false, c.text}));
    // No new data connection: the failure stands.
    auto again = rt_.run(t->receive_data(address()));
    // No fake PC is accepting at this point. The kind must be Failed, not Connection, as the
    // answer comes from the earlier failure.
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().kind, Kind::Failed);
  }
}

TEST_F(DeviceTransfer, DataConnectionsGoOnlyToThePairedPcAndTimeOut) {
  const auto o = offer_files({10});
  // Another certificate than the paired PC's: closed before data_open.
  auto pc_done = asio::co_spawn(
      rt_.io(),
      [](FakePc* pc) -> asio::awaitable<bool> {
        // The PC is passed as a parameter because parameters are copied into the coroutine, while
        // captures would stay in the lambda object, which may be gone when the coroutine resumes.
        auto s = co_await pc->accept();
        FrameReader<Stream> reader(*s);
        auto frame = co_await reader.next_frame();
        // True only if a frame arrived; a close and a read error both give false.
        co_return frame && *frame;
      }(&pc_),
      asio::use_future);
  PcAddress wrong = address();
  // As long as a real id, but not the one in the fake PC's certificate.
  wrong.pc_id = std::string(64, 'a');
  auto r = rt_.run(device::send_data(wrong, o));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), (DataError{Kind::Connection, "the PC's certificate does not match the paired PC"}));
  EXPECT_FALSE(wait(pc_done));  // no frame reached it

  // A PC that never answers data_open.
  auto silent = asio::co_spawn(
      rt_.io(),
      [](FakePc* pc) -> asio::awaitable<void> {
        auto s = co_await pc->accept();
        FrameReader<Stream> reader(*s);
        const DataOpen open = co_await read_data_open(reader);
        // Keeps the stream open: returning here would close it, and the device would see a lost
        // connection and not a timeout.
        auto end = co_await reader.next_frame();  // until the device gives up
        EXPECT_FALSE(end && *end);
      }(&pc_),
      asio::use_future);
  DataOptions quick;
  // Far below the 10 seconds that wait() allows, so the device gives up first.
  quick.idle_timeout = 200ms;
  r = rt_.run(device::send_data(address(), o, quick));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), (DataError{Kind::Connection, "the data connection timed out"}));
  // Unlike a Failed error, a lost connection leaves the transfer open to another try.
  EXPECT_TRUE(r.error().resumable());
  wait(silent);
}

}  // namespace
}  // namespace tavo::test
