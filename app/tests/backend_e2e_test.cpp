// The backend end to end: phones made with the device library talk to a
// started backend over real TLS on 127.0.0.1; toasts go to the fake
// notification server of the private session (scripts/test-session.sh).
#include "backend/backend.hpp"

#include <nlohmann/json.hpp>

#include "backend_fixture.hpp"
#include "clipboard/hash.hpp"
#include "clipboard/images.hpp"
#include "pairing.hpp"
#include "tavo/clipboard.hpp"
#include "transfer_fixture.hpp"

namespace tavo::test {
namespace {

// What a test phone announces in its hello unless told otherwise. Tests that check what is
// withheld from a phone pass a shorter list.
const std::vector<std::string> kAllCaps = {"clipboard.text", "clipboard.image", "file.receive"};

// A paired phone with a registered session to the backend.
struct Device {
  // Building one leaves the phone fully registered, so a test can send at once. The checks are
  // EXPECT because gtest's ASSERT macros return from the function, which a constructor does not
  // allow; a failed step is reported and the test runs on.
  Phone phone;
  explicit Device(TestBackend& pc, const std::string& name, std::vector<std::string> caps = kAllCaps)
      : phone(name, std::move(caps)) {
    // Trust is added straight to the server's store before connecting, so the hello is answered as
    // from a paired phone and no pairing is needed.
    EXPECT_TRUE(pc.backend->server().trust()->add(new_trusted_peer(phone.id(), name, "android")));
    EXPECT_TRUE(phone.connect(pc.port()));
    EXPECT_TRUE(phone.send(phone.hello()));
    EXPECT_TRUE(phone.expect<Hello>());
    // The server's Hello can reach the phone before the event loop has put it in the state.
    // Without this wait, a test that sends to the phone right away could find it not connected.
    EXPECT_TRUE(pc.wait_state([&](const app::AppState& s) { return s.connected.contains(phone.id()); }));
  }
  // The next message of type M, skipping pings and anything else.
  template <class M>
  std::optional<M> next(std::chrono::milliseconds timeout = 5s) {
    // One deadline covers the whole call, so skipped messages use up the time instead of renewing
    // it. Skipped messages are gone: asking for a FileOffer discards a ClipboardBody that came
    // before it.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      auto r = phone.next(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()));
      if (!r) break;
      auto* env = std::get_if<Envelope>(&*r);
      // Anything other than an Envelope ends the search at once, without waiting for the deadline.
      if (env == nullptr) return std::nullopt;
      if (auto* m = std::get_if<M>(&env->message)) return *m;
    }
    return std::nullopt;
  }
};

// Returns a copy made inside with_state, so the caller can look at it while the backend goes on
// changing the list. An unknown id gives nullopt.
std::optional<TransferInfo> transfer_of(Backend& b, const std::string& id) {
  return b.with_state([&](const app::AppState& s) -> std::optional<TransferInfo> {
    for (const auto& t : s.transfers) {
      if (t.id == id) return t;
    }
    return std::nullopt;
  });
}

// Waits for exactly this state by polling, so a state the transfer only passes through can be
// missed. Use it for states that last until the test acts, or for final ones. A transfer not yet
// listed counts as not there yet.
bool wait_transfer(TestBackend& pc, const std::string& id, TransferState state) {
  return wait_until([&] {
    auto t = transfer_of(*pc.backend, id);
    return t && t->state == state;
  });
}

// No status and an empty status both read as "".
std::string status_text(Backend& b) {
  auto s = b.state().status;
  return s ? s->text : "";
}

// root is declared before pc, so the backend is destroyed before its folder is removed. The ASSERT
// in SetUp keeps a test body from running when the backend did not start, which is why the tests
// use pc.backend unchecked.
class EndToEnd : public ::testing::Test {
 protected:
  TempDir root;
  TestBackend pc{root.path()};
  void SetUp() override { ASSERT_TRUE(pc.ok()) << pc.error; }
};

TEST_F(EndToEnd, PairingByTheQrCodeProof) {
  // Created before anything that may raise a toast, since it counts only toasts shown after its
  // construction.
  ToastLog toasts;
  pc.backend->start_pairing();
  auto uri = device::parse_pairing_uri(pc.backend->state().pairing->uri);
  ASSERT_TRUE(uri);
  EXPECT_EQ(uri->pc_id, pc.backend->device_id());
  EXPECT_EQ(uri->port, pc.port());

  // Quotes, markup, separators and a non-ASCII letter: the name must come through unchanged in the
  // status, the toast and the device list.
  const std::string name = "Zoë's \"phone\" <b>;, x";
  Phone phone(name);
  // The phone's side of the pairing runs on its own one-thread runtime, apart from the backend's.
  // It is declared before conn, so the connection is destroyed first.
  Runtime runtime{1};
  auto conn = std::make_unique<device::PcConnection>(runtime.executor(), *device::client_context(phone.identity()));
  // The coroutine uses its captures through the lambda object, which lives until the end of this
  // full expression. Calling it inside run keeps that object alive until the result is in; storing
  // the awaitable first and running it later would leave it dangling.
  auto paired = runtime.run([&]() -> asio::awaitable<Expected<device::PairedPc, std::string>> {
    auto opened = co_await conn->open("127.0.0.1", pc.port());
    if (!opened) co_return unexpected(opened.error());
    co_return co_await device::pair_by_proof(*conn, phone.hello(), *uri);
  }());
  ASSERT_TRUE(paired) << paired.error();
  EXPECT_EQ(paired->name, "Test PC");

  EXPECT_TRUE(wait_until([&] { return status_text(*pc.backend) == name + " is now paired"; }));
  auto toast = toasts.wait_for("Device paired");
  ASSERT_TRUE(toast);
  EXPECT_EQ(toast->body, name);
  auto s = pc.backend->state();
  // A successful pairing ends the pairing session, so its URI is no longer in the state.
  EXPECT_FALSE(s.pairing);
  auto rows = pc.backend->list_devices();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].peer.id, phone.id());
  EXPECT_EQ(rows[0].peer.name, name);
  EXPECT_TRUE(rows[0].connected);
  // The close runs on the connection's own runtime. The pointer is a parameter, not a capture, so
  // it is copied into the coroutine and does not depend on the lambda object.
  runtime.run([](device::PcConnection* c) -> asio::awaitable<void> {
    c->close();
    co_return;
  }(conn.get()));
  // Disconnecting does not unpair: the row stays in the list and only its connected flag falls.
  EXPECT_TRUE(pc.wait_state([&](const app::AppState& st) { return st.connected.empty(); }));
  EXPECT_FALSE(pc.backend->list_devices()[0].connected);
}

// Numbers the files from 0 in the order given and takes each size from the content, so the offer
// agrees with what the test sends later.
FileOffer offer_of(const std::string& id, const std::string& token, const std::vector<File>& files) {
  FileOffer o{id, token, {}, std::nullopt};
  for (std::size_t i = 0; i < files.size(); ++i) {
    o.files.push_back(FileInfo{static_cast<std::uint32_t>(i), files[i].name, "application/octet-stream",
                               static_cast<std::int64_t>(files[i].content.size())});
  }
  return o;
}

TEST_F(EndToEnd, IncomingOffersAnsweredFromTheToast) {
  Device d(pc, "Zoë's \"phone\"");
  ToastLog toasts;
  const std::vector<File> files = {{"a.txt", bytes_of(1000, 'a')}, {"b c;ü.bin", bytes_of(70'000, 'b')}};
  const std::string id = new_uuid_v4(), token = base64_encode(random_bytes(32));
  // Taken before the offer goes out, so the later check sees a new request to show the window and
  // not an earlier one.
  const int shows = pc.window->shows;
  ASSERT_TRUE(d.phone.send(offer_of(id, token, files)));

  auto toast = toasts.wait_for("Zoë's \"phone\" wants to send you files");
  ASSERT_TRUE(toast);
  EXPECT_EQ(toast->body, "a.txt, b c;ü.bin");
  EXPECT_EQ(toast->actions, (std::vector<std::string>{"accept", "Accept", "decline", "Decline"}));
  // The toast is handed to the desktop thread before the window is asked to
  // show, so the toast may arrive first.
  EXPECT_TRUE(wait_until([&] { return pc.window->shows > shows; }));
  ASSERT_EQ(pc.backend->pending_offers().size(), 1u);
  EXPECT_EQ(pc.backend->pending_offers()[0].id, id);

  // The press goes through the notification server, so this covers the way from the button's
  // action back to the FileAccept sent to the phone.
  press_toast(toast->id, "accept");
  auto accepted = d.next<FileAccept>();
  ASSERT_TRUE(accepted);
  EXPECT_EQ(accepted->transfer_id, id);
  EXPECT_TRUE(wait_until([&] { return pc.backend->pending_offers().empty(); }));

  // File bytes travel on a second connection, made with the same phone identity. It names the
  // transfer and its token in DataOpen, and the files follow only after DataReady, in the order of
  // the offer.
  DataLink link(d.phone.identity());
  ASSERT_TRUE(link.connect(pc.port()));
  ASSERT_TRUE(link.send(DataOpen{id, token, std::nullopt, std::nullopt}));
  auto ready = link.read_message();
  ASSERT_TRUE(ready && std::holds_alternative<DataReady>(ready->message));
  for (const File& f : files) Incoming::send_file(link, f.content);
  ASSERT_TRUE(wait_transfer(pc, id, TransferState::Completed));
  auto received = toasts.wait_for("Received");
  ASSERT_TRUE(received);
  EXPECT_EQ(received->body, "a.txt, b c;ü.bin");
  EXPECT_EQ(read_file(pc.save_dir() / "b c;ü.bin"), files[1].content);

  // Declined from the toast.
  const std::string second = new_uuid_v4();
  ASSERT_TRUE(d.phone.send(offer_of(second, token, {files[0]})));
  ASSERT_TRUE(wait_transfer(pc, second, TransferState::Offered));
  std::optional<Toast> offer2;
  // Both offers have the same summary, so wait_for would be content with the first one's toast.
  // The third toast is taken by position instead: first offer, "Received", second offer.
  ASSERT_TRUE(wait_until([&] {
    auto all = toasts.since();
    if (all.size() < 3) return false;
    offer2 = all[2];
    return true;
  }));
  EXPECT_EQ(offer2->summary, "Zoë's \"phone\" wants to send you files");
  press_toast(offer2->id, "decline");
  auto rejected = d.next<FileReject>();
  ASSERT_TRUE(rejected);
  EXPECT_EQ(rejected->transfer_id, second);
  ASSERT_TRUE(wait_transfer(pc, second, TransferState::Declined));
  // One entry per transfer, in order of first report.
  auto s = pc.backend->state();
  ASSERT_EQ(s.transfers.size(), 2u);
  EXPECT_EQ(s.transfers[0].id, id);
  EXPECT_EQ(s.transfers[1].id, second);
}

TEST_F(EndToEnd, AFailedIncomingTransferRaisesTransferFailed) {
  Device d(pc, "Pixel");
  ToastLog toasts;
  const std::string id = new_uuid_v4(), token = base64_encode(random_bytes(32));
  ASSERT_TRUE(d.phone.send(offer_of(id, token, {{"a.txt", "hello"}})));
  ASSERT_TRUE(wait_transfer(pc, id, TransferState::Offered));
  // Accepted through the backend's own call this time, not through the toast.
  pc.backend->accept_offer(id);
  ASSERT_TRUE(d.next<FileAccept>());
  DataLink link(d.phone.identity());
  ASSERT_TRUE(link.connect(pc.port()));
  ASSERT_TRUE(link.send(DataOpen{id, token, std::nullopt, std::nullopt}));
  ASSERT_TRUE(link.read_message());
  // The content, an empty frame to end it, then a digest of other content. "hello" does not match
  // the digest of "other", so the transfer must fail although every frame arrived.
  ASSERT_TRUE(link.send_frame("hello"));
  ASSERT_TRUE(link.send_frame(""));
  ASSERT_TRUE(link.send_frame(digest_of("other")));
  ASSERT_TRUE(wait_transfer(pc, id, TransferState::Failed));
  auto failed = toasts.wait_for("Transfer failed");
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->body, "a.txt");
}

TEST_F(EndToEnd, OutgoingTransfersToastOnlyWhenTheyFail) {
  Device d(pc, "Pixel");
  std::filesystem::create_directories(root / "out");
  write_file(root / "out" / "x.txt", "x");
  ToastLog toasts;

  pc.backend->send_files(d.phone.id(), {root / "out" / "x.txt"});
  auto offer = d.next<FileOffer>();
  ASSERT_TRUE(offer);
  ASSERT_TRUE(d.phone.send(FileAccept{{offer->transfer_id}}));
  // The transfer rests in Sending until the phone reports the outcome, so polling cannot miss it.
  ASSERT_TRUE(wait_transfer(pc, offer->transfer_id, TransferState::Sending));
  // The phone's FileComplete alone decides the result: no data link is opened in this test, yet
  // true leads to Completed and false, below, to Failed.
  ASSERT_TRUE(d.phone.send(FileComplete{offer->transfer_id, true, std::nullopt}));
  ASSERT_TRUE(wait_transfer(pc, offer->transfer_id, TransferState::Completed));
  // The marker toast is raised last, so an empty list proves that success showed nothing, without
  // waiting a fixed time.
  EXPECT_TRUE(toasts.summaries_before(*pc.backend, "marker").empty());

  pc.backend->send_files(d.phone.id(), {root / "out" / "x.txt"});
  auto second = d.next<FileOffer>();
  ASSERT_TRUE(second);
  ASSERT_TRUE(d.phone.send(FileAccept{{second->transfer_id}}));
  ASSERT_TRUE(d.phone.send(FileComplete{second->transfer_id, false, "disk full"}));
  ASSERT_TRUE(wait_transfer(pc, second->transfer_id, TransferState::Failed));
  auto failed = toasts.wait_for("Transfer failed");
  ASSERT_TRUE(failed);
  // The toast names the file; the phone's reason, "disk full", is not its body.
  EXPECT_EQ(failed->body, "x.txt");
}

TEST_F(EndToEnd, RefusedSendsBecomeTheStatus) {
  Device d(pc, "Pixel");
  Device no_files(pc, "Watch", {"clipboard.text"});
  std::filesystem::create_directories(root / "out");
  write_file(root / "out" / "x.txt", "x");
  // The same existing file 1001 times, so the number of paths is the only thing to refuse.
  const std::vector<std::filesystem::path> too_many(1001, root / "out" / "x.txt");
  struct Case {
    std::string device;
    std::vector<std::filesystem::path> paths;
    std::string status;
  };
  const std::vector<Case> cases = {
      {std::string(64, '0'), {root / "out" / "x.txt"}, "that device isn't connected or can't receive files"},
      {no_files.phone.id(), {root / "out" / "x.txt"}, "that device isn't connected or can't receive files"},
      {d.phone.id(), {}, "nothing to send"},
      {d.phone.id(), too_many, "too many files"},
      {d.phone.id(), {root / "out"}, "“out” is not a file"},
  };
  for (const Case& c : cases) {
    // Cleared before each case because neighbours can expect the same text: the second case would
    // otherwise pass on the status left by the first.
    pc.backend->set_status("");
    pc.backend->send_files(c.device, c.paths);
    EXPECT_TRUE(wait_until([&] { return status_text(*pc.backend) == c.status; })) << status_text(*pc.backend);
  }
}

TEST_F(EndToEnd, RemovingADeviceUnpairsItAndForgetsItsPreferences) {
  Device d(pc, "Pixel");
  Device other(pc, "Tab");
  // Both preferences are moved off their defaults, so that forgetting one and keeping the other
  // can be seen afterwards.
  pc.backend->set_share_clipboard(d.phone.id(), false);
  pc.backend->set_favorite(other.phone.id(), true);
  pc.backend->remove_device(d.phone.id());
  // Off the list at once, before the trust store is saved.
  auto rows = pc.backend->list_devices();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].peer.id, other.phone.id());
  EXPECT_FALSE(pc.backend->state().connected.contains(d.phone.id()));

  // The phone is told it was unpaired before its connection is closed.
  EXPECT_TRUE(d.next<Unpair>());
  EXPECT_TRUE(d.phone.wait_closed());
  // The id leaves removing when the removal is finished, so the trust store is checked only after
  // this.
  EXPECT_TRUE(pc.wait_state([](const app::AppState& s) { return s.removing.empty(); }));
  EXPECT_FALSE(pc.backend->server().trust()->contains(d.phone.id()));
  EXPECT_EQ(pc.backend->list_devices().size(), 1u);
  EXPECT_FALSE(pc.backend->state().connected.contains(d.phone.id()));
  EXPECT_EQ(pc.backend->device_pref(d.phone.id()), app::DevicePref{});
  // Brings settings.json up to date before it is read from disk.
  pc.backend->flush_settings();
  const auto file = nlohmann::json::parse(read_file(pc.data_dir() / "settings.json"));
  EXPECT_FALSE(file["device_prefs"].contains(d.phone.id()));
  EXPECT_TRUE(file["device_prefs"].contains(other.phone.id()));
}

TEST(DebugSend, EachPieceIsOfferedOnConnect) {
  TempDir root;
  std::filesystem::create_directories(root / "out");
  write_file(root / "out" / "a.txt", "a");
  // Two paths joined by ";". The second file does not exist yet when the backend starts and is
  // written just before the phone connects, so a piece has to be looked up when it is sent, not at
  // the start.
  const std::string pieces = (root / "out" / "a.txt").string() + ";" + (root / "out" / "b").string();
  TestBackend pc(root.path(), env_config({{"TAVO_DEBUG_SEND", pieces}, {"TAVO_DEBUG_LOG", "1"}}));
  ASSERT_TRUE(pc.ok()) << pc.error;
  write_file(root / "out" / "b", "b");
  Device d(pc, "Pixel");
  // Each piece becomes a transfer of its own, in the order listed, not one offer with two files.
  auto first = d.next<FileOffer>();
  auto second = d.next<FileOffer>();
  ASSERT_TRUE(first && second);
  ASSERT_EQ(first->files.size(), 1u);
  ASSERT_EQ(second->files.size(), 1u);
  EXPECT_EQ(first->files[0].name, "a.txt");
  EXPECT_EQ(second->files[0].name, "b");
  EXPECT_NE(first->transfer_id, second->transfer_id);
  auto lines = pc.trace_lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "EVENT connected Pixel\n"), lines.end());
}

// Turns a missing item into visible text, so a timeout fails the comparison with a readable
// message instead of dereferencing an empty optional.
std::string text_of(const std::optional<ClipboardBody>& body) { return body ? body->content : "<nothing>"; }

ClipboardBody text_body(const Phone& from, const std::string& text) {
  ClipboardSync sync(from.id(), 1000);
  return *sync.build_text(text);
}

TEST_F(EndToEnd, ReceivedClipboardItemsAreAppliedAndPassedOn) {
  Device a(pc, "A");
  Device b(pc, "B");
  Device quiet(pc, "Quiet");  // this PC does not share its clipboard with it
  Device text_only(pc, "TextOnly", {"clipboard.text"});
  pc.backend->set_share_clipboard(quiet.phone.id(), false);

  const ClipboardBody link = text_body(a.phone, "https://example.org/ü");
  ASSERT_TRUE(a.phone.send(link));
  auto relayed = b.next<ClipboardBody>();
  ASSERT_TRUE(relayed);
  // The whole body is compared, not just the text: an item is passed on exactly as its sender
  // built it.
  EXPECT_EQ(*relayed, link);
  EXPECT_EQ(text_only.next<ClipboardBody>(), link);
  app::ClipboardBridge& bridge = *pc.backend->clipboard_bridge();
  // Written aside, a moment after it was passed on.
  EXPECT_TRUE(wait_until([&] { return pc.clipboard->texts() == std::vector<std::string>{"https://example.org/ü"}; }));
  EXPECT_EQ(bridge.last_content_hash(), app::text_hash("https://example.org/ü"));
  EXPECT_EQ(pc.backend->state().clipboard_notice->text, "Link received");

  // "htt" is no link. A later item shows the quiet device got nothing.
  ClipboardSync b_sync(b.phone.id(), 5000);
  ASSERT_TRUE(b.phone.send(*b_sync.build_text("htt")));
  // This is the first item A receives, which also shows that its own link was not sent back to it.
  EXPECT_EQ(text_of(a.next<ClipboardBody>()), "htt");
  EXPECT_TRUE(wait_until([&] { return pc.backend->state().clipboard_notice->text == "Text received"; }));

  // An image that does not decode: still noticed and passed on, but not to
  // a device without clipboard.image and not written here.
  ClipboardSync img_sync(a.phone.id(), 9000);
  const Bytes junk = random_bytes(100);
  // Taken before sending, so it is a lower bound for the moment the backend handled the image: the
  // suppression must reach at least one full window past it.
  const auto before = std::chrono::steady_clock::now();
  ASSERT_TRUE(a.phone.send(*img_sync.build_image(junk, "image/png")));
  auto img = b.next<ClipboardBody>();
  ASSERT_TRUE(img);
  EXPECT_EQ(img->mime, "image/png");
  EXPECT_TRUE(wait_until([&] { return pc.backend->state().clipboard_notice->text == "Image received"; }));
  EXPECT_GE(bridge.suppress_images_until(), before + app::IMAGE_ECHO_WINDOW);
  EXPECT_TRUE(pc.clipboard->images().empty());

  // A real image lands as pixels.
  app::ClipboardPixels pixels{2, 1, Bytes{255, 0, 0, 255, 0, 0, 255, 128}};
  // Two pixels of four bytes each: opaque red, then blue with alpha 128, so the round trip covers
  // partial transparency too.
  auto png = app::encode_clipboard_image(pixels.width, pixels.height, pixels.rgba);
  ASSERT_TRUE(png);
  ASSERT_TRUE(a.phone.send(*img_sync.build_image(png->bytes, png->mime)));
  ASSERT_TRUE(b.next<ClipboardBody>());
  // Exactly one image in the record of all writes, so the junk sent earlier was not written late
  // either.
  ASSERT_TRUE(wait_until([&] { return pc.clipboard->images().size() == 1; }));
  EXPECT_EQ(pc.clipboard->images()[0], (platform::RgbaImage{2, 1, pixels.rgba}));
  // The hash is taken over the decoded pixels, not over the PNG bytes that were sent.
  EXPECT_EQ(bridge.last_content_hash(), app::image_hash(pixels.rgba));

  // Nothing came back to the senders, and nothing reached the quiet device.
  ClipboardSync q_sync(quiet.phone.id(), 1);
  ASSERT_TRUE(quiet.phone.send(*q_sync.build_text("from quiet")));  // it still sends to us
  EXPECT_EQ(text_of(a.next<ClipboardBody>()), "from quiet");
  EXPECT_EQ(text_of(b.next<ClipboardBody>()), "from quiet");
  // Silence is expected here, so the wait is short; the full default would be spent on each
  // device.
  for (Device* dev : {&a, &b}) EXPECT_FALSE(dev->next<ClipboardBody>(300ms));
  EXPECT_FALSE(quiet.next<ClipboardBody>(300ms));
  // Only the link has been read from this phone so far. Had an image been passed to it, it would
  // stand between "htt" and "from quiet" and break one of these two comparisons.
  EXPECT_EQ(text_of(text_only.next<ClipboardBody>()), "htt");
  EXPECT_EQ(text_of(text_only.next<ClipboardBody>()), "from quiet");
}

TEST_F(EndToEnd, ReceivingTheClipboardSwitchedOffDropsItemsSilently) {
  Device a(pc, "A");
  Device b(pc, "B");
  pc.backend->set_receive_clipboard(false);
  ASSERT_TRUE(a.phone.send(text_body(a.phone, "secret")));
  // Events are applied in order: once the offer that followed is in the
  // state, the item has been handled.
  const std::string id = new_uuid_v4();
  ASSERT_TRUE(a.phone.send(offer_of(id, base64_encode(random_bytes(32)), {{"a.txt", "a"}})));
  ASSERT_TRUE(wait_transfer(pc, id, TransferState::Offered));
  EXPECT_TRUE(pc.clipboard->texts().empty());
  EXPECT_FALSE(pc.backend->state().clipboard_notice);
  // Switching receiving off also stops the passing on to other devices, not just the write to this
  // PC's clipboard.
  EXPECT_FALSE(b.next<ClipboardBody>(300ms));

  pc.backend->set_receive_clipboard(true);
  ClipboardSync sync(b.phone.id(), 1);
  ASSERT_TRUE(b.phone.send(*sync.build_text("after")));
  auto relayed = a.next<ClipboardBody>();
  ASSERT_TRUE(relayed);
  EXPECT_EQ(relayed->content, "after");
  // The record keeps every write, so this also shows that "secret" was not written once receiving
  // was on again.
  EXPECT_TRUE(wait_until([&] { return pc.clipboard->texts() == std::vector<std::string>{"after"}; }));
}

TEST_F(EndToEnd, LargeImagesFromADeviceHoldUpNoEventAndOnlyTheNewestIsWritten) {
  Device a(pc, "A");
  // As large as a device may send (4096 x 4096): 64 MiB of pixels each.
  constexpr std::uint32_t kSide = 4096;
  // 4096 x 4096 x 4 is 67,108,864 bytes, all of one value. The dark and light images differ in
  // that value, so their hashes tell them apart.
  const Bytes light_pixels(std::size_t{kSide} * kSide * 4, 220);
  const Bytes dark = app::encode_clipboard_image(kSide, kSide, Bytes(light_pixels.size(), 40))->bytes;
  const Bytes light = app::encode_clipboard_image(kSide, kSide, light_pixels)->bytes;
  constexpr int kImages = 10;
  // Images 0 to 8 are dark and image 9 is light, so the newest can be recognised by its content
  // alone.
  for (int i = 0; i < kImages; ++i) {
    ClipboardSync sync(a.phone.id(), 1000 + i);
    ASSERT_TRUE(a.phone.send(*sync.build_image(i + 1 < kImages ? dark : light, "image/png")));
  }
  const std::string id = new_uuid_v4();
  ASSERT_TRUE(a.phone.send(offer_of(id, base64_encode(random_bytes(32)), {{"a.txt", "a"}})));
  ASSERT_TRUE(wait_transfer(pc, id, TransferState::Offered));
  // The offer came after the images and did not wait for a single decode.
  EXPECT_EQ(pc.clipboard->image_writes(), 0u);

  app::ClipboardBridge& bridge = *pc.backend->clipboard_bridge();
  const std::uint64_t newest = app::image_hash(light_pixels);
  // Waits for the light image's hash, with a longer limit than usual because large images have to
  // be decoded first.
  ASSERT_TRUE(wait_until([&] { return bridge.last_content_hash() == newest; }, 60s));
  // Fewer writes than images means older ones were skipped. The exact number depends on timing, so
  // one or more dark images may still have been written before the light one.
  EXPECT_LT(pc.clipboard->image_writes(), std::size_t{kImages});
  EXPECT_EQ(pc.clipboard->read_image(), (platform::RgbaImage{kSide, kSide, light_pixels}));
}

}  // namespace
}  // namespace tavo::test
