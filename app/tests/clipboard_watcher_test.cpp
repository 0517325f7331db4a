// The clipboard shared with devices, end to end: a started backend with its
// clipboard bridge and watcher on the real GTK clipboard of a private Xvfb
// display (scripts/test-session.sh --x), xclip as the user's other
// programs, and phones made with the device library over real TLS on
// 127.0.0.1.
#include "clipboard/watcher.hpp"

#include <gtest/gtest.h>

#include <atomic>

#include "backend/backend.hpp"
#include "clipboard/hash.hpp"
#include "clipboard_fixture.hpp"
#include "harness.hpp"
#include "tavo/crypto.hpp"

namespace tavo::test {
namespace {

using app::Backend;
using namespace std::string_literals;

const std::vector<std::string> kAllCaps = {"clipboard.text", "clipboard.image", "file.receive"};

// GTK keeps one display per process: one desktop thread and one clipboard
// for every test here; each test's backend and watcher use them in turn.
platform::DesktopThread& gtk_thread() {
  static platform::DesktopThread thread(platform::DesktopThreadOptions{.default_context = true});
  return thread;
}

std::shared_ptr<platform::Clipboard> shared_clipboard() {
  static std::shared_ptr<platform::Clipboard> c = [] {
    platform::ClipboardOptions o;
    o.read_timeout = 5000ms;  // a 4K screenshot crosses the display in pieces
    o.decode_image = app::decode_clipboard_pixels;
    return platform::make_clipboard(gtk_thread(), o);
  }();
  return c;
}

// The real clipboard, counting the writes made through it.
class CountingClipboard final : public platform::Clipboard {
 public:
  explicit CountingClipboard(std::shared_ptr<platform::Clipboard> real) : real_(std::move(real)) {}
  std::optional<std::string> read_text() override { return real_->read_text(); }
  std::optional<platform::RgbaImage> read_image() override { return real_->read_image(); }
  void write_text(std::string_view text) override {
    ++writes;
    real_->write_text(text);
  }
  void write_image(platform::RgbaImage image) override {
    ++writes;
    real_->write_image(std::move(image));
  }
  std::string read_back_form(std::string_view text) const override { return real_->read_back_form(text); }
  std::uint64_t change_count() override { return real_->change_count(); }
  bool has_secret_target() override { return real_->has_secret_target(); }
  void set_change_listener(std::function<void()> listener) override { real_->set_change_listener(std::move(listener)); }
  void store() override { real_->store(); }

  std::atomic<int> writes{0};

 private:
  const std::shared_ptr<platform::Clipboard> real_;
};

struct PcConfig {
  // Copied before the PC starts; it has started once the watcher saw it.
  std::string copied_before_start = "on the clipboard at start";
  std::chrono::milliseconds poll_interval = 100ms;
  std::chrono::milliseconds image_echo_window = app::IMAGE_ECHO_WINDOW;
  std::size_t max_image_bytes = MAX_CLIPBOARD_IMAGE;
};

// This PC: the backend started in a temporary data folder, its event loop,
// and the clipboard watcher on its own thread.
class ClipPc {
 public:
  explicit ClipPc(PcConfig config = {}) {
    // Otherwise the watcher's start could race a test's first copy: what it
    // finds at start is never sent.
    EXPECT_TRUE(xclip_in(config.copied_before_start));
    EXPECT_TRUE(wait_for([&] { return xclip_out() == config.copied_before_start; }));
    app::BackendServices services;
    services.runtime = runtime_.executor();
    services.desktop = &gtk_thread();
    services.clipboard = clipboard;
    app::BackendOptions options;
    options.env = [root = root_.path()](const char* name) -> std::optional<std::string> {
      if (std::string_view(name) == "TAVO_DATA_DIR") return (root / "data").string();
      if (std::string_view(name) == "TAVO_DEVICE_NAME") return "Test PC";
      if (std::string_view(name) == "HOME") return (root / "home").string();
      return std::nullopt;
    };
    options.server = fast_options();
    options.server.ping_interval = 10'000ms;  // the phones here answer no pings
    options.server.idle_timeout = 30'000ms;
    options.default_port = 0;
    options.image_echo_window = config.image_echo_window;
    auto started = app::start_backend(std::move(services), std::move(options));
    if (!started) {
      ADD_FAILURE() << started.error();
      return;
    }
    backend = started->backend;
    app::run_event_loop(backend, std::move(started->events));
    app::ClipboardWatcherOptions watch;
    watch.poll_interval = config.poll_interval;
    watch.max_image_bytes = config.max_image_bytes;
    watcher_ = app::start_clipboard_watcher(backend->clipboard_bridge(), watch);
    EXPECT_TRUE(wait_for([&] { return bridge().last_content_hash() == app::text_hash(config.copied_before_start); }));
  }
  ~ClipPc() {
    // The watcher goes first: it uses the backend and the runtime.
    watcher_.request_stop();
    if (watcher_.joinable()) watcher_.join();
    backend.reset();
  }

  std::uint16_t port() { return backend->server().local_port(); }
  app::ClipboardBridge& bridge() { return *backend->clipboard_bridge(); }
  std::optional<std::string> notice() {
    auto n = backend->state().clipboard_notice;
    return n ? std::optional<std::string>(n->text) : std::nullopt;
  }

  std::shared_ptr<CountingClipboard> clipboard = std::make_shared<CountingClipboard>(shared_clipboard());
  std::shared_ptr<Backend> backend;

 private:
  TempDir root_;
  Runtime runtime_{2};
  std::jthread watcher_;
};

// A paired phone with a registered session to the PC.
struct Device {
  Phone phone;
  Device(ClipPc& pc, const std::string& name, std::vector<std::string> caps = kAllCaps)
      : phone(name, std::move(caps)) {
    EXPECT_TRUE(pc.backend->server().trust()->add(new_trusted_peer(phone.id(), name, "android")));
    EXPECT_TRUE(phone.connect(pc.port()));
    EXPECT_TRUE(phone.send(phone.hello()));
    EXPECT_TRUE(phone.expect<Hello>());
    EXPECT_TRUE(wait_for([&] { return pc.backend->state().connected.contains(phone.id()); }));
  }
  // The next clipboard item, skipping pings; nothing after `timeout`.
  std::optional<ClipboardBody> next(std::chrono::milliseconds timeout = 5s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      auto r = phone.next(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()));
      if (!r) break;
      auto* env = std::get_if<Envelope>(&*r);
      if (env == nullptr) return std::nullopt;
      if (auto* m = std::get_if<ClipboardBody>(&env->message)) return *m;
    }
    return std::nullopt;
  }
  std::optional<std::string> next_text(std::chrono::milliseconds timeout = 5s) {
    auto b = next(timeout);
    if (!b) return std::nullopt;
    EXPECT_EQ(b->mime, "text/plain");
    return b->content;
  }
  // Sends an item as if copied on this phone.
  void send(const ClipboardBody& body) { EXPECT_TRUE(phone.send(Message(body))); }
  ClipboardBody text_item(const std::string& text) { return *sync.build_text(text); }
  ClipboardBody image_item(const Bytes& bytes, std::string_view mime) { return *sync.build_image(bytes, mime); }

  ClipboardSync sync{phone.id(), 1000};
};

// A message as it travels: its length (unsigned 32-bit, big-endian), then
// its JSON.
std::string framed(const ClipboardBody& body) {
  const std::string json = *encode_message(Message(body));
  const auto n = static_cast<std::uint32_t>(json.size());
  const char length[4] = {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                          static_cast<char>(n)};
  return std::string(length, 4) + json;
}

std::optional<app::ClipboardPixels> pixels_of(const ClipboardBody& body) {
  auto bytes = base64_decode(body.content);
  if (!bytes) return std::nullopt;
  return app::decode_clipboard_image(*bytes);
}

void copy_image(const app::ClipboardPixels& p) {
  auto png = app::encode_clipboard_image(p.width, p.height, p.rgba, std::size_t{1} << 30);
  ASSERT_TRUE(png);
  ASSERT_TRUE(xclip_in(as_string(png->bytes), "image/png"));
}

TEST(Watcher, TextCopiedHereReachesTheDevicesOnceWithItsNotice) {
  ClipPc pc(PcConfig{.copied_before_start = "copied before start"});
  Device phone(pc, "Phone");
  // Copied again, the same text is still what the watcher saw at start.
  ASSERT_TRUE(xclip_in("copied before start"));
  struct Case {
    std::string text;
    const char* notice;
  };
  const Case cases[] = {
      {"https://example.org/ü", "Link sent"},
      {"copied before start", "Text sent"},  // A, B, A: all three go
      {"HTTP://EXAMPLE.ORG", "Text sent"},
      {"htt", "Text sent"},
      {"http", "Link sent"},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(xclip_in(c.text));
    auto body = phone.next();
    ASSERT_TRUE(body) << c.text;
    EXPECT_EQ(body->content, c.text);
    EXPECT_EQ(body->mime, "text/plain");
    EXPECT_EQ(body->origin, pc.backend->device_id());
    EXPECT_TRUE(wait_for([&] { return pc.notice() == c.notice; })) << c.text;
  }
  EXPECT_FALSE(phone.next(300ms));
}

TEST(Watcher, ACopyIsSentAtOnceNotAtTheNextPoll) {
  ClipPc pc(PcConfig{.poll_interval = 10min});
  Device phone(pc, "Phone");
  for (const char* text : {"first", "second"}) {
    ASSERT_TRUE(xclip_in(text));
    EXPECT_EQ(phone.next_text(5s), text);
  }
}

TEST(Watcher, NothingIsReadOrSentWhileSendingIsOff) {
  ClipPc pc;
  Device phone(pc, "Phone");
  pc.backend->set_send_clipboard(false);
  ASSERT_TRUE(xclip_in("while off"));
  EXPECT_FALSE(phone.next(600ms));
  EXPECT_FALSE(pc.notice());
  // Nothing was recorded: switched on, the text goes out at the next poll.
  pc.backend->set_send_clipboard(true);
  EXPECT_EQ(phone.next_text(), "while off");
  EXPECT_FALSE(phone.next(300ms));
}

TEST(Watcher, ContentMarkedSecretIsNeverSent) {
  ClipPc pc;
  Device phone(pc, "Phone");
  Child owner({TAVO_CLIP_OWNER, "secret", "hunter2"});
  ASSERT_TRUE(owner.wait_line("ready"));
  std::this_thread::sleep_for(300ms);  // a few polls
  ASSERT_TRUE(xclip_in("after the secret"));
  EXPECT_EQ(phone.next_text(), "after the secret");
}

TEST(Watcher, TextFromADeviceIsPastedHereAndNotSentBack) {
  ClipPc pc;
  Device a(pc, "A");
  Device b(pc, "B");
  a.send(a.text_item("from the phone ✓"));
  EXPECT_TRUE(wait_for([&] { return xclip_out() == "from the phone ✓"; }));
  EXPECT_EQ(pc.notice(), "Text received");
  EXPECT_EQ(b.next_text(), "from the phone ✓");  // passed on by the backend
  std::this_thread::sleep_for(300ms);  // a few polls see it on the clipboard
  ASSERT_TRUE(xclip_in("marker"));
  EXPECT_EQ(a.next_text(), "marker");
  EXPECT_EQ(b.next_text(), "marker");
}

TEST(Watcher, TextThatReadsBackInAnotherFormIsNotSentBack) {
  ClipPc pc;
  Device a(pc, "A");
  Device b(pc, "B");
  // The clipboard keeps line breaks as LF and ends text at a NUL byte: the
  // watcher reads back something else than what arrived.
  for (const std::string& text : {"one\r\ntwo"s, "one\rtwo\r"s, "cut\0here"s}) {
    a.send(a.text_item(text));
    EXPECT_EQ(b.next_text(), text);  // passed on as it came
    const std::string back = pc.backend->clipboard().read_back_form(text);
    ASSERT_NE(back, text);
    EXPECT_TRUE(wait_for([&] { return pc.backend->clipboard().read_text() == back; }));
    std::this_thread::sleep_for(300ms);  // a few polls see it on the clipboard
    const std::string marker = "marker after " + back;
    ASSERT_TRUE(xclip_in(marker));
    EXPECT_EQ(a.next_text(), marker);
    EXPECT_EQ(b.next_text(), marker);
  }
}

TEST(Watcher, ABurstFromADeviceEndsWithItsNewestItemAfterFewWrites) {
  ClipPc pc;
  Device a(pc, "A");
  constexpr int kItems = 10'000;
  std::string newest;
  // Sent as fast as the connection takes them, in writes of a few hundred
  // items, so no single write outlasts the harness's deadline on a loaded
  // machine.
  constexpr int kPerWrite = 250;
  std::vector<std::string> writes;
  for (int i = 0; i < kItems; ++i) {
    if (i % kPerWrite == 0) writes.emplace_back();
    newest = "item " + std::to_string(i);
    writes.back() += framed(a.text_item(newest));
  }
  const auto start = std::chrono::steady_clock::now();
  for (const std::string& frames : writes) ASSERT_TRUE(a.phone.send_bytes(frames));
  EXPECT_TRUE(wait_for([&] { return xclip_out() == newest; }, 120s));
  // Never more than one write per interval, however long the items took
  // to come in (longer under the sanitizers).
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_LE(pc.clipboard->writes, took / app::kMinClipboardWriteInterval + 1);
  EXPECT_LT(pc.clipboard->writes, kItems / 4);
  // None of the items the watcher saw pass went back.
  std::this_thread::sleep_for(300ms);
  ASSERT_TRUE(xclip_in("marker"));
  EXPECT_EQ(a.next_text(), "marker");
}

TEST(Watcher, ImagesFromADeviceAreNotEchoedWithinTheWindow) {
  ClipPc pc(PcConfig{.image_echo_window = 2500ms});
  Device a(pc, "A");
  Device b(pc, "B");
  const app::ClipboardPixels sent = test_pixels(40, 30, true, 3);
  auto png = app::encode_clipboard_image(sent.width, sent.height, sent.rgba);
  ASSERT_TRUE(png);
  a.send(a.image_item(png->bytes, "image/png"));
  // Read until the device's image is there: a paste that comes before the
  // write (slow under the sanitizers) finds nothing or the former content.
  std::optional<app::ClipboardPixels> pasted;
  EXPECT_TRUE(wait_for([&] {
    if (auto bytes = xclip_out("image/png")) pasted = app::decode_clipboard_image(as_bytes(*bytes));
    return pasted == sent;
  }));
  EXPECT_TRUE(wait_for([&] { return pc.notice() == "Image received"; }));
  ASSERT_TRUE(b.next());  // relayed

  // The clipboard may hand the image back changed: ignored within the window.
  app::ClipboardPixels changed = sent;
  changed.rgba[0] ^= 1;
  copy_image(changed);
  std::this_thread::sleep_for(300ms);
  ASSERT_TRUE(xclip_in("marker"));
  EXPECT_EQ(a.next_text(), "marker");
  // The marker went after the changed image was looked at: within the window.
  const app::Instant window_end = pc.bridge().suppress_images_until();
  ASSERT_LT(std::chrono::steady_clock::now(), window_end) << "too slow to tell";

  // After the window, images are sent again.
  std::this_thread::sleep_until(window_end + 100ms);
  const app::ClipboardPixels later = test_pixels(40, 30, false, 9);
  copy_image(later);
  auto body = a.next();
  ASSERT_TRUE(body);
  EXPECT_EQ(body->mime, "image/png");
  EXPECT_EQ(pixels_of(*body), later);
  EXPECT_TRUE(wait_for([&] { return pc.notice() == "Image sent"; }));
}

TEST(Watcher, AnImageThatDoesNotDecodeIsStillAnnouncedAndPassedOn) {
  ClipPc pc;
  Device a(pc, "A");
  Device b(pc, "B");
  ASSERT_TRUE(xclip_in("unchanged"));
  ASSERT_EQ(a.next_text(), "unchanged");
  ASSERT_EQ(b.next_text(), "unchanged");
  a.send(a.image_item(as_bytes("\x89PNG but not really"), "image/png"));
  auto relayed = b.next();
  ASSERT_TRUE(relayed);
  EXPECT_EQ(relayed->mime, "image/png");
  EXPECT_TRUE(wait_for([&] { return pc.notice() == "Image received"; }));
  EXPECT_EQ(xclip_out(), "unchanged");
}

TEST(Watcher, ContentOverTheLimitsIsNotSentNorTriedAgain) {
  ClipPc pc(PcConfig{.max_image_bytes = 2000});
  Device phone(pc, "Phone");
  const std::string big(300 * 1024, 'b');
  ASSERT_TRUE(xclip_in(big));
  // Its hash is kept, so later polls do not build it again.
  EXPECT_TRUE(wait_for([&] { return pc.bridge().last_content_hash() == app::text_hash(big); }));
  // 60 × 40 is too small to halve, and neither PNG nor JPEG of noise fits.
  const app::ClipboardPixels noise = test_pixels(60, 40, true, 5);
  copy_image(noise);
  EXPECT_TRUE(wait_for([&] { return pc.bridge().last_content_hash() == app::image_hash(noise.rgba); }));
  ASSERT_TRUE(xclip_in("small"));
  EXPECT_EQ(phone.next_text(), "small");
  EXPECT_TRUE(wait_for([&] { return pc.notice() == "Text sent"; }));
}

TEST(Watcher, LargeImagesGoAsJpegAtFullSize) {
  ClipPc pc;
  Device phone(pc, "Phone");
  // Gentle noise over a gradient: too much for PNG, easy for JPEG.
  app::ClipboardPixels photo = test_pixels(800, 600, false);
  const app::ClipboardPixels grain = test_pixels(800, 600, true);
  for (std::size_t i = 0; i < photo.rgba.size(); ++i) {
    if (i % 4 != 3) photo.rgba[i] = static_cast<std::uint8_t>(photo.rgba[i] + (grain.rgba[i] & 0x1f));
  }
  copy_image(photo);
  auto body = phone.next(20s);
  ASSERT_TRUE(body);
  EXPECT_EQ(body->mime, "image/jpeg");
  auto got = pixels_of(*body);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->width, 800u);
  EXPECT_EQ(got->height, 600u);
  EXPECT_TRUE(wait_for([&] { return pc.notice() == "Image sent"; }));
}

TEST(Watcher, AnImageThatFitsOnlyHalvedGoesHalved) {
  // A screen of noise against the real limit, in miniature: its JPEG is
  // about 90 KB at full size and a quarter of that halved.
  ClipPc pc(PcConfig{.max_image_bytes = 40'000});
  Device phone(pc, "Phone");
  copy_image(test_pixels(512, 256, true, 11));
  auto body = phone.next(20s);
  ASSERT_TRUE(body);
  EXPECT_EQ(body->mime, "image/jpeg");
  auto got = pixels_of(*body);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->width, 256u);
  EXPECT_EQ(got->height, 128u);
}

TEST(Watcher, DevicesGetOnlyWhatTheyTakeAndWhatIsSharedWithThem) {
  ClipPc pc;
  Device full(pc, "Full");
  Device text_only(pc, "TextOnly", {"clipboard.text"});
  Device unshared(pc, "Unshared");
  pc.backend->set_share_clipboard(unshared.phone.id(), false);

  const app::ClipboardPixels image = test_pixels(20, 10, false, 4);
  copy_image(image);
  auto body = full.next();
  ASSERT_TRUE(body);
  EXPECT_EQ(pixels_of(*body), image);
  ASSERT_TRUE(xclip_in("text for all"));
  EXPECT_EQ(full.next_text(), "text for all");
  EXPECT_EQ(text_only.next_text(), "text for all");  // and no image before it
  EXPECT_FALSE(unshared.next(300ms));
}

}  // namespace
}  // namespace tavo::test
