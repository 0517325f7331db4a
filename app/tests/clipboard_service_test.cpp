// The GTK clipboard against other X clients on a private Xvfb display
// (scripts/test-session.sh --x): xclip copies and pastes as any program
// would, clipboard_x_owner offers what xclip cannot.
#include "platform/clipboard.hpp"

#include <gtest/gtest.h>

#include <atomic>

#include "clipboard_fixture.hpp"

namespace tavo::test {
namespace {

using platform::RgbaImage;
using namespace std::string_literals;

// As in the application: far above what a local answer takes, even under
// the sanitizers on a busy machine.
constexpr std::chrono::milliseconds kReadTimeout{2000};

// GTK keeps one display per process: one desktop thread and one clipboard
// for every test here.
platform::DesktopThread& gtk_thread() {
  static platform::DesktopThread thread(platform::DesktopThreadOptions{.default_context = true});
  return thread;
}

platform::Clipboard& clipboard() {
  static std::shared_ptr<platform::Clipboard> c = [] {
    platform::ClipboardOptions o;
    o.read_timeout = kReadTimeout;
    o.decode_image = decode_image;
    return platform::make_clipboard(gtk_thread(), o);
  }();
  return *c;
}

// Copies with xclip and waits until the clipboard has seen its new owner.
void copy_elsewhere(std::string_view data, const std::string& target = "") {
  const std::uint64_t before = clipboard().change_count();
  ASSERT_TRUE(xclip_in(data, target));
  ASSERT_TRUE(wait_for([&] { return clipboard().change_count() != before; }));
}

TEST(GtkClipboard, TextBothWays) {
  // A large text is read whole too.
  for (const std::string& text : {std::string("héllo ✓ \t\n"), std::string(1 << 20, 'x')}) {
    copy_elsewhere(text);
    EXPECT_TRUE(clipboard().read_text() == text) << "a text of " << text.size() << " bytes";
    EXPECT_FALSE(clipboard().has_secret_target());
    EXPECT_FALSE(clipboard().read_image());
  }

  const std::uint64_t before = clipboard().change_count();
  clipboard().write_text("from the PC ✓");
  // Our own copy is a change of owner too; the text stays pasteable after
  // the call returned, for as long as nothing else is copied.
  ASSERT_TRUE(wait_for([&] { return clipboard().change_count() != before; }));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(xclip_out(), "from the PC ✓");
  EXPECT_EQ(xclip_out("UTF8_STRING"), "from the PC ✓");
  EXPECT_EQ(clipboard().read_text(), "from the PC ✓");
}

TEST(GtkClipboard, PngBothWaysWithTheSamePixels) {
  const app::ClipboardPixels pixels = test_pixels(37, 23, true);
  auto png = app::encode_clipboard_image(pixels.width, pixels.height, pixels.rgba);
  ASSERT_TRUE(png);
  ASSERT_EQ(png->mime, "image/png");
  copy_elsewhere(as_string(png->bytes), "image/png");
  EXPECT_FALSE(clipboard().read_text());
  EXPECT_EQ(clipboard().read_image(), (RgbaImage{pixels.width, pixels.height, pixels.rgba}));

  const app::ClipboardPixels mine = test_pixels(64, 48, false, 7);
  const std::uint64_t before = clipboard().change_count();
  clipboard().write_image(RgbaImage{mine.width, mine.height, mine.rgba});
  ASSERT_TRUE(wait_for([&] { return clipboard().change_count() != before; }));
  auto pasted = xclip_out("image/png");
  ASSERT_TRUE(pasted);
  EXPECT_EQ(app::decode_clipboard_image(as_bytes(*pasted)), mine);
  EXPECT_EQ(clipboard().read_image(), (RgbaImage{mine.width, mine.height, mine.rgba}));
}

TEST(GtkClipboard, TextReadsBackInTheFormItStates) {
  // Line breaks come back as LF, though not every run of CRs as a run of
  // LFs; a NUL byte ends the text; everything else stays.
  const struct {
    std::string written, read;
  } cases[] = {
      {"one\r\ntwo", "one\ntwo"},
      {"one\rtwo", "one\ntwo"},
      {"ends with CR\r", "ends with CR\n"},
      {"x\ry\r\nz\n", "x\ny\nz\n"},
      {"a\r\n\r\nb", "a\n\nb"},
      {"a\n\rb", "a\n\nb"},
      {"a\r\rb", "a\n\nb"},
      {"a\r\r\nb", "a\n\n\r\nb"},
      {"\r\r\r", "\n\n\r\n"},
      {"\r\r\r\r", "\n\n\r\n\n"},
      {"\r\r\n\r\r\n", "\n\n\r\n\n\n\r\n"},
      {"cut\0here"s, "cut"},
      {"line\r\0rest"s, "line\n"},
      {"\0only after a NUL"s, ""},
      {"tab\t esc\x1b[0m del\x7f nel\u0085 ls\u2028 \u00a0 ✓", "tab\t esc\x1b[0m del\x7f nel\u0085 ls\u2028 \u00a0 ✓"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(clipboard().read_back_form(c.written), c.read) << c.written;
    const std::uint64_t before = clipboard().change_count();
    clipboard().write_text(c.written);
    ASSERT_TRUE(wait_for([&] { return clipboard().change_count() != before; }));
    EXPECT_EQ(clipboard().read_text(), c.read) << c.written;
  }
}

TEST(GtkClipboard, ImagesThatDoNotDecodeOrDoNotFitAreNotRead) {
  copy_elsewhere("not a png at all", "image/png");
  EXPECT_FALSE(clipboard().read_image());
  // Pixels that do not add up are dropped, not written.
  const std::uint64_t before = clipboard().change_count();
  clipboard().write_image(RgbaImage{100, 100, Bytes(16)});
  clipboard().write_image(RgbaImage{0, 5, {}});
  clipboard().write_text("marker");
  ASSERT_TRUE(wait_for([&] { return clipboard().change_count() != before; }));
  EXPECT_EQ(xclip_out(), "marker");
}

TEST(GtkClipboard, EveryCopyRaisesTheCounterAndWakesTheListener) {
  std::atomic<int> woken{0};
  clipboard().set_change_listener([&] { ++woken; });
  const std::uint64_t before = clipboard().change_count();
  // The same text twice is two copies.
  for (int i = 0; i < 2; ++i) copy_elsewhere("same");
  EXPECT_GE(clipboard().change_count(), before + 2);
  EXPECT_TRUE(wait_for([&] { return woken >= 2; }));
  clipboard().set_change_listener({});
  const int seen = woken;
  copy_elsewhere("after");
  EXPECT_EQ(woken, seen);
}

TEST(GtkClipboard, ContentMarkedSecretIsRecognised) {
  const std::uint64_t before = clipboard().change_count();
  Child owner({TAVO_CLIP_OWNER, "secret", "hunter2"});
  ASSERT_TRUE(owner.wait_line("ready"));
  ASSERT_TRUE(wait_for([&] { return clipboard().change_count() != before; }));
  EXPECT_TRUE(clipboard().has_secret_target());
  EXPECT_FALSE(clipboard().read_image());
  // The helper does serve the text: only the mark keeps it from being read.
  EXPECT_EQ(xclip_out("UTF8_STRING"), "hunter2");

  copy_elsewhere("plain");
  EXPECT_FALSE(clipboard().has_secret_target());
  EXPECT_EQ(owner.wait_exit(), 0);  // it lost the clipboard
}

TEST(GtkClipboard, AnOwnerThatNeverAnswersCostsOneWaitPerCopy) {
  const std::uint64_t before = clipboard().change_count();
  Child owner({TAVO_CLIP_OWNER, "silent"});
  ASSERT_TRUE(owner.wait_line("ready"));
  ASSERT_TRUE(wait_for([&] { return clipboard().change_count() != before; }));

  auto start = std::chrono::steady_clock::now();
  // Unknown content may be secret.
  EXPECT_TRUE(clipboard().has_secret_target());
  EXPECT_GE(std::chrono::steady_clock::now() - start, kReadTimeout - 50ms);
  EXPECT_LT(std::chrono::steady_clock::now() - start, kReadTimeout + 1500ms);
  // Until the owner changes, reads give up at once instead of asking again.
  start = std::chrono::steady_clock::now();
  for (int i = 0; i < 20; ++i) {
    EXPECT_FALSE(clipboard().read_text());
    EXPECT_FALSE(clipboard().read_image());
    EXPECT_TRUE(clipboard().has_secret_target());
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, 500ms);
  // The desktop thread was never held up.
  EXPECT_TRUE(gtk_thread().call([] {}, 1s));

  copy_elsewhere("back to normal");
  EXPECT_EQ(clipboard().read_text(), "back to normal");
}

TEST(NoDisplay, ReadsFindNothingAndWritesAreDropped) {
  ASSERT_EQ(std::getenv("DISPLAY"), nullptr);
  auto second = platform::make_clipboard(gtk_thread());
  for (platform::Clipboard* c : {&clipboard(), second.get()}) {
    c->write_text("lost");
    c->write_image(RgbaImage{1, 1, Bytes{1, 2, 3, 4}});
    EXPECT_FALSE(c->read_text());
    EXPECT_FALSE(c->read_image());
    EXPECT_EQ(c->change_count(), 0u);
  }
  // A desktop thread on a context of its own cannot run GTK: inert as well.
  platform::DesktopThread own;
  auto c = platform::make_clipboard(own);
  c->write_text("lost");
  EXPECT_FALSE(c->read_text());
}

}  // namespace
}  // namespace tavo::test
