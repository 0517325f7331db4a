/*
 * Tests what the window shows without drawing it: texts, sort order, buttons, sizes and visible
 * rows. The functions under test take plain values, with the current time passed in where it
 * matters, so neither a window nor a real clock is needed. Builders such as device() and
 * transfer() fill in the fields, and tables of cases list the edges. Some results feed the next
 * step as they would in use: the rows of the send dialog go to plan_send, and the selection it
 * returns goes to send_targets.
 */
#include "ui/text.hpp"
#include "ui/view_devices.hpp"
#include "ui/view_settings.hpp"
#include "ui/view_transfers.hpp"
#include "ui/view_window.hpp"

#include <gtest/gtest.h>

#include "tavo/utf8.hpp"

#include <string>
#include <vector>

namespace tavo::app::ui {
namespace {

using namespace std::chrono_literals;

// By default a device is away, not a favorite and shares the clipboard, so a test names only what
// differs.
DeviceItem device(std::string id, std::string name, bool connected = false, bool favorite = false,
                  bool share_clipboard = true, std::string platform = "android") {
  DeviceItem d;
  d.row.peer.id = std::move(id);
  d.row.peer.name = std::move(name);
  d.row.peer.platform = std::move(platform);
  d.row.connected = connected;
  d.pref.favorite = favorite;
  d.pref.share_clipboard = share_clipboard;
  return d;
}

std::vector<std::string> ids(const std::vector<DeviceItem>& devices) {
  std::vector<std::string> out;
  for (const auto& d : devices) out.push_back(d.row.peer.id);
  return out;
}

// Here n counts units and not bytes: ten thousand emoji make 40,000 bytes.
std::string repeat(std::string_view unit, std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += unit;
  return s;
}

// ---- Text ------------------------------------------------------------------

TEST(Truncate, CutsAtCharacterBoundaries) {
  struct Case {
    std::string text;
    std::size_t max;
    std::string want;
  };
  // The limit includes the ellipsis, so six letters cut to 5 keep four. In the last case the
  // literal is split because c and d are hex digits and would otherwise be read as part of the
  // \xfe escape.
  const std::vector<Case> cases = {
      {"", 5, ""},
      {"abcde", 5, "abcde"},
      {"abcdef", 5, "abcd…"},
      {"a", 1, "a"},
      {"ab", 1, "…"},
      // Two-, three- and four-byte characters count once each.
      {"ééééé", 5, "ééééé"},
      {"éééééé", 5, "éééé…"},
      {"日本語のファイル", 4, "日本語…"},
      {"😀😀😀😀😀😀", 3, "😀😀…"},
      {"שלום עולם", 5, "שלום…"},
      // Ill-formed bytes count as one character each and come back repaired.
      {"ab\xff\xfe" "cd", 4, "ab\xEF\xBF\xBD…"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(truncate_chars(c.text, c.max), c.want) << c.text << " / " << c.max;
  }
}

TEST(Truncate, TenThousandCharacterName) {
  const std::string name = repeat("😀", 10'000);
  EXPECT_EQ(char_count(name), 10'000u);
  const std::string cut = truncate_chars(name, 40);
  // 39 characters and the ellipsis make exactly 40.
  EXPECT_EQ(cut, repeat("😀", 39) + "…");
}

TEST(Truncate, ToWidthFindsTheLongestFittingPrefix) {
  // One unit per character, so the expected cut is easy to read.
  const auto width = [](std::string_view s) { return static_cast<float>(char_count(s)); };
  // A text that fits exactly gets no ellipsis. One unit less, and the ellipsis needs room as well,
  // which leaves four letters.
  EXPECT_EQ(truncate_to_width("abcdef", 6, width), "abcdef");
  EXPECT_EQ(truncate_to_width("abcdef", 5, width), "abcd…");
  EXPECT_EQ(truncate_to_width("abcdef", 1, width), "…");
  // Not even the ellipsis fits in a width of 0, but it is returned all the same, so the result is
  // never blank for a name that has text.
  EXPECT_EQ(truncate_to_width("abcdef", 0, width), "…");
  EXPECT_EQ(truncate_to_width("日本語のファイル", 3, width), "日本…");
  const std::string long_name = repeat("é", 10'000);
  // Counts the measurements, which are the costly part when real fonts are used.
  int calls = 0;
  const auto counting = [&](std::string_view s) {
    ++calls;
    return width(s);
  };
  EXPECT_EQ(truncate_to_width(long_name, 30, counting), repeat("é", 29) + "…");
  // Halving 10,000 characters takes about 14 steps, well within this bound. Dropping one character
  // at a time from the end would take thousands.
  EXPECT_LT(calls, 40);
}

TEST(Truncate, HostileNamesComeOutWellFormedAndBounded) {
  // These cover long text, right-to-left letters, joined emoji, combining marks, broken bytes and
  // an embedded NUL. The explicit length in the last entry keeps the text after the NUL, where a
  // plain C string would stop.
  const std::vector<std::string> names = {
      repeat("a", 10'000),
      repeat("\u05e9\u05dc\u05d5\u05dd ", 2'000),                // right-to-left
      repeat("\U0001F469\u200D\U0001F4BB", 3'000),                // emoji joined by ZWJ
      repeat("e\u0301", 5'000),                                    // combining marks
      std::string("\xC3") + repeat("\xA9\xF0\x9F", 3'000),         // ill-formed throughout
      std::string("nul\0inside", 11),
  };
  // Widths in bytes, so a cut inside a multi-byte character would show.
  const auto bytes = [](std::string_view s) { return static_cast<float>(s.size()); };
  for (const auto& name : names) {
    // The list holds std::string copies, so the views and temporaries behind them cannot dangle
    // during the loop.
    for (const std::string& out :
         {truncate_chars(name, 40), send_dialog_name(name), truncate_to_width(name, 120, bytes), lower_case(name)}) {
      EXPECT_TRUE(is_valid_utf8(out));
    }
    EXPECT_LE(char_count(truncate_chars(name, 40)), 40u);
    // The ellipsis is three bytes in UTF-8 and counts towards the 120.
    EXPECT_LE(truncate_to_width(name, 120, bytes).size(), 120u);
    TransferInfo offer;
    // The name is used both for the peer and for the file, so each text built from the offer has
    // to cope with it in two places.
    offer.peer_name = name;
    offer.names = {name};
    EXPECT_TRUE(is_valid_utf8(offer_title(offer)));
    EXPECT_TRUE(is_valid_utf8(transfer_detail(offer)));
  }
}

// Accented Latin and Greek letters take two bytes in UTF-8, so lower-casing byte by byte would
// miss them. Text without case comes back unchanged.
TEST(LowerCase, FoldsBeyondAscii) {
  EXPECT_EQ(lower_case("Pixel 8 PRO"), "pixel 8 pro");
  EXPECT_EQ(lower_case("ÉCRAN Ärger"), "écran ärger");
  EXPECT_EQ(lower_case("ΣΟΦΙΑ"), "σοφια");
  EXPECT_EQ(lower_case("日本"), "日本");
}

TEST(DisplayPath, HomeBecomesTilde) {
  struct Case {
    std::string path, home, want;
  };
  // A slash at the end of the home folder makes no difference, and one at the end of a shortened
  // path is dropped.
  const std::vector<Case> cases = {
      {"/home/ann/Downloads/Tavo", "/home/ann", "~/Downloads/Tavo"},
      {"/home/ann/Downloads/Tavo", "/home/ann/", "~/Downloads/Tavo"},
      {"/home/ann", "/home/ann", "~"},
      {"/home/ann/Tavo/", "/home/ann", "~/Tavo"},
      // Only whole components: /home/anna is not inside /home/ann.
      {"/home/anna/Tavo", "/home/ann", "/home/anna/Tavo"},
      {"/srv/files", "/home/ann", "/srv/files"},
      // No home, or the root as home: nothing is replaced.
      {"/home/ann/Tavo", "", "/home/ann/Tavo"},
      {"/home/ann/Tavo", "/", "/home/ann/Tavo"},
  };
  for (const auto& c : cases) EXPECT_EQ(display_path(c.path, c.home), c.want) << c.path << " in " << c.home;
}

// ---- Devices page ----------------------------------------------------------

TEST(Devices, PlatformLabels) {
  // Only the exact lower-case names match. Another case, a trailing space or an unknown platform
  // gives "Device".
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"ios", "iPhone"},       {"macos", "Mac"},    {"android", "Android"}, {"windows", "Windows PC"},
      {"linux", "Linux PC"},   {"", "Device"},      {"iOS", "Device"},      {"Android", "Device"},
      {"android ", "Device"},  {"plan9", "Device"},
  };
  for (const auto& [platform, label] : cases) EXPECT_EQ(platform_label(platform), label) << platform;
}

TEST(Devices, OrderFavouritesConnectedThenName) {
  std::vector<DeviceItem> devices = {
      device("a", "zed"),
      device("b", "Bob", /*connected=*/true),
      device("c", "carl", false, /*favorite=*/true),
      device("d", "alice", true),
      device("e", "Anna"),
      device("f", "ann"),
      device("g", "Yves", true, true),
  };
  sort_devices(devices);
  // Favourites (connected before not), then connected, then the rest; names
  // compared lower-cased, a prefix ("ann") before a longer name ("Anna").
  EXPECT_EQ(ids(devices), (std::vector<std::string>{"g", "c", "d", "b", "f", "e", "a"}));
}

TEST(Devices, OrderTiesKeepTrustStoreOrder) {
  // All three names become "phone", so only a stable sort is sure to keep the order they came in.
  std::vector<DeviceItem> devices = {device("1", "Phone"), device("2", "phone"), device("3", "PHONE")};
  sort_devices(devices);
  EXPECT_EQ(ids(devices), (std::vector<std::string>{"1", "2", "3"}));
}

TEST(Devices, OrderIsByteOrderOfLowerCasedNames) {
  // "é" (C3 A9) sorts after every ASCII letter; "Émile" lower-cases to it.
  std::vector<DeviceItem> devices = {device("e", "Émile"), device("z", "zoe"), device("a", "Émi")};
  // "émi" is a prefix of "émile", so it comes first of the two.
  sort_devices(devices);
  EXPECT_EQ(ids(devices), (std::vector<std::string>{"z", "a", "e"}));
}

TEST(Devices, SubtitleAndStatusTexts) {
  EXPECT_EQ(devices_subtitle(0), "Nothing connected right now");
  EXPECT_EQ(devices_subtitle(1), "1 device connected");
  EXPECT_EQ(devices_subtitle(2), "2 devices connected");
  EXPECT_EQ(devices_subtitle(12), "12 devices connected");

  EXPECT_EQ(device_status_line(device("a", "A", true, false, true, "ios")), "iPhone · Connected");
  // The clipboard note appears only for a connected device; the next case has sharing off as well,
  // but is away and gets no note.
  EXPECT_EQ(device_status_line(device("a", "A", true, false, false, "android")),
            "Android · Connected · clipboard off");
  EXPECT_EQ(device_status_line(device("a", "A", false, false, false, "")), "Device · Not nearby");
  EXPECT_EQ(device_status_line(device("a", "A", false, false, true, "macos")), "Mac · Not nearby");
  EXPECT_EQ(device_status_tone(true), Tone::ConnectedText);
  EXPECT_EQ(device_status_tone(false), Tone::Secondary);

  EXPECT_EQ(favorite_tooltip(false), "Make favorite");
  EXPECT_EQ(favorite_tooltip(true), "Remove from favorites");
  EXPECT_EQ(drop_zone_text(false), (DropZoneText{"Connect a device to send files", Tone::Secondary}));
  EXPECT_EQ(drop_zone_text(true), (DropZoneText{"Drop files here to send", Tone::Primary}));
  EXPECT_EQ(clipboard_notice_line("Image received"), "Clipboard: Image received");
}

TEST(Devices, PairingScreenReplacesThePage) {
  // Pairing takes precedence whatever the number of devices. Without it, the number decides
  // between the first-device page and the list.
  EXPECT_EQ(devices_body(true, 0), DevicesBody::Pairing);
  EXPECT_EQ(devices_body(true, 3), DevicesBody::Pairing);
  EXPECT_EQ(devices_body(false, 0), DevicesBody::FirstDevice);
  EXPECT_EQ(devices_body(false, 1), DevicesBody::DeviceList);
}

// ---- Sending files ---------------------------------------------------------

TEST(SendFlow, NoneOneOrSeveralConnected) {
  // The plan is one of three alternatives: a message when nothing is connected, a direct send when
  // one device is, and a choice when there are several.
  EXPECT_EQ(plan_send({}), SendFlowPlan(SendFlowStatus{"Connect a device first, then send files."}));
  // A favorite that is away does not count as connected.
  EXPECT_EQ(plan_send({device("a", "A"), device("b", "B", false, true)}),
            SendFlowPlan(SendFlowStatus{"Connect a device first, then send files."}));
  EXPECT_EQ(plan_send({device("a", "A"), device("b", "B", true)}), SendFlowPlan(SendFlowDirect{"b"}));
  // Several: the connected favourites are ticked, a favourite that is away is not.
  EXPECT_EQ(plan_send({device("a", "A", true), device("b", "B", true, true), device("c", "C", false, true)}),
            SendFlowPlan(SendFlowChoose{{"b"}}));
  // With no favorite among them nothing is ticked, so the user has to pick before sending.
  EXPECT_EQ(plan_send({device("a", "A", true), device("b", "B", true)}), SendFlowPlan(SendFlowChoose{{}}));
}

TEST(SendDialog, RowsSelectionAndButton) {
  // Keeps the connected devices and sorts them like the Devices page: "b" is away and drops out,
  // "d" leads as a favorite, then "carl" comes before "zed".
  const auto rows = send_dialog_rows({device("a", "zed", true), device("b", "Bob"), device("c", "carl", true),
                                      device("d", "Yves", true, true)});
  EXPECT_EQ(ids(rows), (std::vector<std::string>{"d", "c", "a"}));

  // Two connected, one favourite: the favourite is ticked and the button
  // says "Send"; ticking the other makes it "Send to 2 devices".
  auto plan = plan_send(rows);
  // plan_send has to return the choice here, as std::get throws for another alternative. Only "d"
  // is ticked, being the only favorite in the rows.
  std::set<std::string> selection = std::get<SendFlowChoose>(plan).selection;
  EXPECT_EQ(send_button_label(selection.size()), "Send");
  EXPECT_TRUE(send_button_enabled(selection.size()));
  toggle_selection(selection, "a");
  EXPECT_EQ(send_button_label(selection.size()), "Send to 2 devices");
  // The targets follow the order of the rows. The set itself would give "a" before "d".
  EXPECT_EQ(send_targets(rows, selection), (std::vector<std::string>{"d", "a"}));
  toggle_selection(selection, "d");
  toggle_selection(selection, "a");
  // An empty selection has the same label as a single device, so only the enabled state tells them
  // apart.
  EXPECT_EQ(send_button_label(selection.size()), "Send");
  EXPECT_FALSE(send_button_enabled(selection.size()));
  EXPECT_EQ(send_button_label(3), "Send to 3 devices");

  // A device ticked before it went away is not sent to.
  EXPECT_EQ(send_targets(rows, {"b", "c"}), (std::vector<std::string>{"c"}));

  EXPECT_EQ(send_dialog_name(repeat("x", 24)), repeat("x", 24));
  // The limit is 24 characters with the ellipsis included. Each "ж" is two bytes, so counting
  // bytes would cut too early.
  EXPECT_EQ(send_dialog_name(repeat("ж", 25)), repeat("ж", 23) + "…");
}

// ---- Transfers page and offer banners --------------------------------------

TransferInfo transfer(TransferState state, Direction direction, std::uint64_t sent = 0,
                      std::uint64_t total = 100) {
  // The saved paths and the reason are left unset; tests that need them fill them in.
  TransferInfo t;
  t.id = "t1";
  t.peer_id = "p1";
  t.peer_name = "Pixel";
  t.names = {"photo.jpg"};
  t.state = state;
  t.direction = direction;
  t.sent_bytes = sent;
  t.total_bytes = total;
  return t;
}

TEST(Transfers, SizeSteps) {
  // The byte count picks the unit first, and the number is rounded afterwards. So 1,048,575 is
  // still in the KB range, and its 1023.999 rounds to 1024. The largest value also checks that
  // scaling for two decimals does not overflow.
  const std::vector<std::pair<std::uint64_t, std::string>> cases = {
      {0, "0 B"},
      {1, "1 B"},
      {1023, "1023 B"},
      {1024, "1 KB"},
      {1535, "1 KB"},
      {1536, "2 KB"},      // halves round up
      {2560, "3 KB"},      // not to even
      {1'048'575, "1024 KB"},  // the range picks the unit; rounding may reach 1024
      {1'048'576, "1.0 MB"},
      {1'572'864, "1.5 MB"},
      {1'625'292, "1.5 MB"},   // 1.54999… MB
      {1'625'293, "1.6 MB"},   // 1.55000… MB
      {1'073'741'823, "1024.0 MB"},
      {1'073'741'824, "1.00 GB"},
      {1'342'177'280, "1.25 GB"},
      {5'000'000'000, "4.66 GB"},
      {UINT64_MAX, "17179869184.00 GB"},
  };
  for (const auto& [bytes, text] : cases) EXPECT_EQ(format_size(bytes), text) << bytes;
}

TEST(Transfers, PercentAndFraction) {
  struct Case {
    std::uint64_t sent, total;
    int percent;
    float fraction;
  };
  // The percentage is rounded down and capped: 2 of 3 is 66, 150 of 100 is 100, and a total of 0
  // gives 0. One byte short of the largest total stays at 99, while the float fraction rounds to
  // 1.
  const std::vector<Case> cases = {
      {0, 0, 0, 0.0f},        {5, 0, 0, 0.0f},     {0, 100, 0, 0.0f},   {99, 100, 99, 0.99f},
      {1, 3, 33, 1.0f / 3},   {2, 3, 66, 2.0f / 3}, {100, 100, 100, 1.0f},
      {150, 100, 100, 1.0f},  // more than announced: the bar stays full
      {UINT64_MAX - 1, UINT64_MAX, 99, 1.0f},  // no overflow in sent × 100
  };
  for (const auto& c : cases) {
    EXPECT_EQ(transfer_percent(c.sent, c.total), c.percent) << c.sent << "/" << c.total;
    EXPECT_FLOAT_EQ(transfer_fraction(c.sent, c.total), c.fraction) << c.sent << "/" << c.total;
  }
}

TEST(Transfers, EveryStateLabelActionsAndProgress) {
  using enum TransferAction;
  using S = TransferState;
  const auto out = Direction::Outgoing;
  const auto in = Direction::Incoming;
  struct Case {
    TransferState state;
    Direction direction;
    StateLabel label;
    std::vector<TransferAction> actions;
    bool progress;
  };
  // The order of the actions is compared too. An interrupted transfer keeps its progress bar and
  // can be cancelled, but its label shows no percentage.
  const std::vector<Case> cases = {
      {S::Offered, out, {"Waiting for answer", Tone::Secondary}, {Cancel}, false},
      {S::Offered, in, {"Wants to send you this", Tone::Secondary}, {Accept, Decline}, false},
      {S::Sending, out, {"Sending · 42%", Tone::Accent}, {Cancel}, true},
      {S::Receiving, in, {"Receiving · 42%", Tone::Accent}, {Cancel}, true},
      {S::Interrupted, out, {"Reconnecting…", Tone::Secondary}, {Cancel}, true},
      {S::Interrupted, in, {"Reconnecting…", Tone::Secondary}, {Cancel}, true},
      {S::Completed, out, {"Done", Tone::Success}, {Dismiss}, false},
      // Incoming but nothing saved (no saved path): nothing to show or open.
      {S::Completed, in, {"Done", Tone::Success}, {Dismiss}, false},
      {S::Declined, out, {"Declined", Tone::Secondary}, {Dismiss}, false},
      {S::Declined, in, {"Declined", Tone::Secondary}, {Dismiss}, false},
      {S::Cancelled, in, {"Cancelled", Tone::Secondary}, {Dismiss}, false},
      {S::Failed, out, {"Failed: disk full", Tone::Danger}, {Dismiss}, false},
      {S::Failed, in, {"Failed: disk full", Tone::Danger}, {Dismiss}, false},
  };
  for (const auto& c : cases) {
    // 42 of 100 bytes gives the 42% in the running labels and has no effect on the others.
    auto t = transfer(c.state, c.direction, 42, 100);
    if (c.state == S::Failed) t.reason = "disk full";
    // Names the state and direction in a failure, since the rows of the table have no names of
    // their own.
    SCOPED_TRACE(std::string(state_name(c.state)) + " " + std::string(direction_name(c.direction)));
    EXPECT_EQ(state_label(t), c.label);
    EXPECT_EQ(transfer_actions(t), c.actions);
    EXPECT_EQ(shows_progress(c.state), c.progress);
    // In this table a state is finished exactly when Dismiss is its only action. This works
    // because no case has saved paths, which would add more buttons.
    EXPECT_EQ(is_finished(c.state), c.actions == std::vector<TransferAction>{Dismiss});
  }

  auto done = transfer(S::Completed, in);
  done.saved_paths = {"/tmp/a.jpg", "/tmp/b.jpg"};
  // With saved files the two extra actions come after Dismiss.
  EXPECT_EQ(transfer_actions(done), (std::vector<TransferAction>{Dismiss, ShowInFolder, Open}));
  // The sender's side never reveals or opens anything, even with paths.
  done.direction = out;
  EXPECT_EQ(transfer_actions(done), (std::vector<TransferAction>{Dismiss}));

  // A running transfer of 0 bytes shows 0%.
  EXPECT_EQ(state_label(transfer(S::Sending, out, 0, 0)).text, "Sending · 0%");

  // Accept is the only primary button, and the two that turn something away are quiet.
  const std::vector<std::tuple<TransferAction, std::string, ButtonStyle>> buttons = {
      {Accept, "Accept", ButtonStyle::Primary},       {Decline, "Decline", ButtonStyle::Quiet},
      {Cancel, "Cancel", ButtonStyle::Secondary},     {Dismiss, "Dismiss", ButtonStyle::Quiet},
      {ShowInFolder, "Show in folder", ButtonStyle::Secondary}, {Open, "Open", ButtonStyle::Secondary},
  };
  for (const auto& [action, label, style] : buttons) {
    EXPECT_EQ(action_label(action), label);
    EXPECT_EQ(action_style(action), style) << label;
  }
}

TEST(Transfers, ListOrderAndClearHistory) {
  std::vector<TransferInfo> list;
  for (const auto state : {TransferState::Offered, TransferState::Sending, TransferState::Interrupted}) {
    list.push_back(transfer(state, Direction::Outgoing));
    // The state's name serves as the id, so the order checked at the end is easy to read.
    list.back().id = std::string(state_name(state));
  }
  // Everything waiting, running or reconnecting: no "Clear history".
  EXPECT_FALSE(any_finished(list));
  EXPECT_FALSE(any_finished({}));
  // One finished entry among the unfinished ones is enough to offer "Clear history".
  list.push_back(transfer(TransferState::Failed, Direction::Incoming));
  list.back().id = "Failed";
  EXPECT_TRUE(any_finished(list));

  std::vector<std::string> order;
  for (const auto& t : transfers_newest_first(list)) order.push_back(t.id);
  // The order is that of the list reversed, so new transfers have to be appended at its end.
  EXPECT_EQ(order, (std::vector<std::string>{"Failed", "Interrupted", "Sending", "Offered"}));
}

TEST(Transfers, RowTexts) {
  auto t = transfer(TransferState::Sending, Direction::Outgoing, 0, 1536);
  t.names = {"a.txt", "b c.pdf", "日本.png"};
  // The names are joined in full; this function does no shortening.
  EXPECT_EQ(transfer_names(t), "a.txt, b c.pdf, 日本.png");
  // The size is the total, 1536 bytes rounded up to 2 KB. The bytes sent so far, 0 here, do not
  // show.
  EXPECT_EQ(transfer_detail(t), "To Pixel · 2 KB");
  t.direction = Direction::Incoming;
  t.peer_name = "Ann’s iPhone";
  EXPECT_EQ(transfer_detail(t), "From Ann’s iPhone · 2 KB");
}

TEST(Banners, TitleAndDetail) {
  auto offer = transfer(TransferState::Offered, Direction::Incoming, 0, 1'048'576);
  offer.names = {"holiday.jpg"};
  EXPECT_EQ(offer_title(offer), "Pixel wants to send you “holiday.jpg”");

  // 45 characters: the first 39 and "…" inside the quotes; 40 fit whole.
  offer.names = {repeat("n", 41) + ".pdf"};
  EXPECT_EQ(offer_title(offer), "Pixel wants to send you “" + repeat("n", 39) + "…”");
  // 36 letters and ".pdf" make exactly 40 characters but 76 bytes, so this passes only if
  // characters are counted.
  offer.names = {repeat("ü", 36) + ".pdf"};
  EXPECT_EQ(offer_title(offer), "Pixel wants to send you “" + repeat("ü", 36) + ".pdf”");

  offer.names = {"a", "b", "c"};
  // For several files the title gives their number and no names.
  EXPECT_EQ(offer_title(offer), "Pixel wants to send you 3 files");

  // The folder is shortened like other paths shown to the user: ~ stands for the home folder, and
  // a path outside it stays whole.
  EXPECT_EQ(offer_detail(offer, "/home/ann/Downloads/Tavo", "/home/ann"), "1.0 MB · saves to ~/Downloads/Tavo");
  EXPECT_EQ(offer_detail(offer, "/mnt/share", "/home/ann"), "1.0 MB · saves to /mnt/share");
}

// ---- Pairing screen --------------------------------------------------------

TEST(Pairing, CountdownAndAutomaticCancel) {
  // An hour past the clock's zero, so the times counted back from it stay positive.
  const Instant t0{std::chrono::hours(1)};
  const Instant expires = t0 + PAIRING_TTL;
  struct Case {
    std::chrono::milliseconds left;
    std::int64_t seconds;
    std::string text;
    float fraction;
    bool expired;
  };
  // The time left is rounded down to whole seconds, and the code expires when that reaches 0. At
  // 999 ms it is therefore already expired, though the exact end has not come.
  const std::vector<Case> cases = {
      {120'000ms, 120, "Code expires in 120 s", 1.0f, false},
      {119'999ms, 119, "Code expires in 119 s", 119.0f / 120, false},
      {60'000ms, 60, "Code expires in 60 s", 0.5f, false},
      {59'500ms, 59, "Code expires in 59 s", 59.0f / 120, false},
      {1'000ms, 1, "Code expires in 1 s", 1.0f / 120, false},  // just before the end
      {999ms, 0, "Code expires in 0 s", 0.0f, true},
      {0ms, 0, "Code expires in 0 s", 0.0f, true},
      {-5'000ms, 0, "Code expires in 0 s", 0.0f, true},  // never negative
  };
  for (const auto& c : cases) {
    // Works back from the end: with 59,500 ms left, now is 60.5 s after the start.
    const Instant now = expires - c.left;
    SCOPED_TRACE(c.left.count());
    const auto s = pairing_seconds_left(expires, now);
    EXPECT_EQ(s, c.seconds);
    EXPECT_EQ(countdown_text(s), c.text);
    // The bar uses the same whole seconds as the text, so both move together: 59.5 s gives 59/120.
    EXPECT_FLOAT_EQ(countdown_fraction(s), c.fraction);
    EXPECT_EQ(pairing_expired(expires, now), c.expired);
  }
}

TEST(Pairing, CodeAndLayout) {
  // Only a code of six characters gets the gap; any other length comes back as it is.
  EXPECT_EQ(format_pairing_code("042917"), "042 917");
  EXPECT_EQ(format_pairing_code("12345"), "12345");
  EXPECT_EQ(format_pairing_code("1234567"), "1234567");
  EXPECT_EQ(format_pairing_code(""), "");

  // The wide layout starts at 560 exactly. Half a unit less puts the QR code elsewhere and makes
  // it smaller, so both functions have to switch at the same width.
  EXPECT_TRUE(qr_beside_instructions(560));
  EXPECT_EQ(qr_side(560), 240);
  EXPECT_FALSE(qr_beside_instructions(559.5f));
  EXPECT_EQ(qr_side(559.5f), 200);
}

// ---- Status overlay, clipboard notice, navigation ---------------------------

TEST(Messages, StatusFiveSecondsNoticeThirtySeconds) {
  const Instant t0{std::chrono::hours(1)};
  AppState state;
  // With no message set there is nothing to show, whatever the time.
  EXPECT_EQ(shown_status(state, t0), std::nullopt);
  EXPECT_EQ(shown_clipboard_notice(state, t0), std::nullopt);

  state.status = TimedMessage{"Connect a device first, then send files.", t0};
  state.clipboard_notice = TimedMessage{"Text sent to 2 devices", t0};
  struct Case {
    std::chrono::milliseconds age;
    bool status, notice;
  };
  // The limits are exclusive: at 4,999 ms the status still shows, at 5,000 ms it is gone. The
  // notice has the same start but stays until 30,000 ms.
  const std::vector<Case> cases = {
      {0ms, true, true},          {4'999ms, true, true},    {5'000ms, false, true},
      {29'999ms, false, true},    {30'000ms, false, false}, {3'600'000ms, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.age.count());
    EXPECT_EQ(shown_status(state, t0 + c.age).has_value(), c.status);
    EXPECT_EQ(shown_clipboard_notice(state, t0 + c.age).has_value(), c.notice);
  }
  // An age of one hour was asked about just before, so showing the message again proves that
  // expiry is worked out from the time passed in and does not erase it.
  EXPECT_EQ(shown_status(state, t0 + 1s), "Connect a device first, then send files.");
  EXPECT_EQ(shown_clipboard_notice(state, t0 + 1s), "Text sent to 2 devices");
}

TEST(Navigation, PageFromEnvironment) {
  // A null pointer stands for an unset variable. Only exact lower-case words match; the page's own
  // label "how to use" does not, and whatever is unknown opens Devices.
  const std::vector<std::pair<const char*, Page>> cases = {
      {nullptr, Page::Devices},      {"", Page::Devices},          {"transfers", Page::Transfers},
      {"settings", Page::Settings},  {"help", Page::HowToUse},     {"Help", Page::Devices},
      {"HELP", Page::Devices},       {"help ", Page::Devices},     {"devices", Page::Devices},
      {"how to use", Page::Devices},
  };
  for (const auto& [value, page] : cases) EXPECT_EQ(page_from_env(value), page) << (value ? value : "(unset)");
}

TEST(Navigation, RowsBadgeAndSummary) {
  std::vector<std::string_view> labels;
  // The order of kPages is checked together with the labels.
  for (const Page p : kPages) labels.push_back(page_label(p));
  EXPECT_EQ(labels, (std::vector<std::string_view>{"Devices", "Transfers", "Settings", "How to use"}));

  EXPECT_TRUE(shows_offer_banners(Page::Devices));
  EXPECT_TRUE(shows_offer_banners(Page::Settings));
  EXPECT_TRUE(shows_offer_banners(Page::HowToUse));
  // Offers are listed on this page with their own Accept and Decline buttons, so a banner would
  // show them twice.
  EXPECT_FALSE(shows_offer_banners(Page::Transfers));

  // Zero gives no badge at all, not a "0".
  EXPECT_EQ(offer_badge(0), std::nullopt);
  EXPECT_EQ(offer_badge(1), "1");
  EXPECT_EQ(offer_badge(3), "3");

  EXPECT_EQ(connection_summary(0), "No device connected");
  EXPECT_EQ(connection_summary(1), "1 device connected");
  EXPECT_EQ(connection_summary(2), "2 devices connected");
  // The version is written out here and again in the About title below, so a new version has to
  // change both.
  EXPECT_EQ(version_line(), "Version 1.0.1");
}

// ---- Settings, How to use and About ----------------------------------------

TEST(Settings, SaveFolderText) {
  const std::string home = "/home/ann";
  // Cut after the home folder became "~": 56 characters fit, 57 do not.
  const std::string fits = "~/" + repeat("d", 54);
  // The path has 64 characters before home is shortened and 56 after, so cutting first would lose
  // letters that fit.
  EXPECT_EQ(save_folder_text(home + "/" + repeat("d", 54), home), fits);
  // One letter more makes 57, so two give way to the ellipsis and the result has 56 again.
  EXPECT_EQ(save_folder_text(home + "/" + repeat("d", 55), home), "~/" + repeat("d", 53) + "…");
  EXPECT_EQ(save_folder_text("/home/ann/Downloads/Tavo", home), "~/Downloads/Tavo");
  const std::string deep = "/srv/" + repeat("文件夹/", 20);
  const std::string shown = save_folder_text(deep, home);
  EXPECT_EQ(char_count(shown), 56u);
  // Five characters of "/srv/", twelve groups of four, two more letters and the ellipsis make 56.
  // The cut may fall inside a folder name.
  EXPECT_EQ(shown, "/srv/" + repeat("文件夹/", 12) + "文件…");
}

TEST(Settings, SwitchesAndRows) {
  EXPECT_EQ(autostart_error_status("Permission denied"), "Couldn't change startup: Permission denied");

  Settings copy;  // both clipboard switches on
  struct Case {
    bool send, receive, folder_changed, initial_send, initial_receive, want;
  };
  // The switches are compared with their initial values, so a case where they were off and stay
  // off needs no write. A picked folder counts as a change by itself.
  const std::vector<Case> cases = {
      {true, true, false, true, true, false},    // nothing touched: no write
      {false, true, false, true, true, true},    // "Send what I copy" turned off
      {true, false, false, true, true, true},    // receiving turned off
      {true, true, false, false, true, true},    // turned on
      {true, true, true, true, true, true},      // a folder was picked
      {false, false, false, false, false, false},
  };
  for (const auto& c : cases) {
    copy.send_clipboard = c.send;
    copy.receive_clipboard = c.receive;
    EXPECT_EQ(settings_changed(copy, c.folder_changed, c.initial_send, c.initial_receive), c.want)
        << c.send << c.receive << c.folder_changed << c.initial_send << c.initial_receive;
  }

  // These results fit the given width less 150, but never under 200: 600 gives 450, while 350 and
  // 100 both give 200.
  EXPECT_EQ(setting_text_width(600), 450);
  EXPECT_EQ(setting_text_width(350), 200);
  EXPECT_EQ(setting_text_width(100), 200);

  EXPECT_EQ(other_platform_rows(), (std::vector<TitledText>{{"Tavo for Mac", "macOS 14 or later"},
                                                             {"Tavo for iPhone and iPad", "iOS 17 or later"},
                                                             {"Tavo for Android", "Android 10 or later"}}));
  EXPECT_EQ(about_title(), "Tavo · Version 1.0.1");
  EXPECT_EQ(this_pc_line("ann-laptop", 47637), "This PC: ann-laptop · port 47637");
}

TEST(Settings, LinksStayOnTheReservedDomain) {
  for (const std::string_view link : {std::string_view(kWebSite), std::string_view(kDownloadUrl)}) {
    // The slash after the host is part of the prefix, so a longer host name that merely begins the
    // same way would fail.
    EXPECT_TRUE(link.starts_with("https://tavo.example/")) << link;
  }
  EXPECT_TRUE(std::string_view(kDownloadUrl).ends_with("#download"));
  // The address is kept in two constants, and this fails when only one of them is changed.
  EXPECT_EQ(std::string("mailto:") + kContactEmail, kContactMailto);
  EXPECT_TRUE(std::string_view(kContactEmail).ends_with(".example"));
}

TEST(Help, SectionsInThisDesktopsWords) {
  // A port of 0 stands for the default, so the texts below are expected to name 47637.
  const auto sections = help_sections(0);
  std::vector<std::string> titles;
  for (const auto& s : sections) titles.push_back(s.title);
  EXPECT_EQ(titles, (std::vector<std::string>{"Pair a device (once)", "Copy here, paste there",
                                              "Send and receive files", "Several devices connected",
                                              "No Wi-Fi? Use a phone hotspot", "If something doesn’t work"}));
  std::vector<std::size_t> counts;
  for (const auto& s : sections) counts.push_back(s.paragraphs.size());
  // The checks below pick paragraphs by position, so adding or moving one means updating these
  // counts and those indexes together.
  EXPECT_EQ(counts, (std::vector<std::size_t>{6, 3, 3, 3, 3, 4}));

  // No other desktop's words are left: the firewall advice, the download
  // folder and where the network menu is are this desktop's.
  for (const auto& s : sections) {
    for (const auto& p : s.paragraphs) {
      EXPECT_EQ(p.find("Windows"), std::string::npos) << p;
      EXPECT_EQ(p.find("taskbar"), std::string::npos) << p;
    }
  }
  const std::string& firewall = sections[0].paragraphs[4];
  // The advice has to give commands for both ufw and firewalld, covering the app's own TCP port
  // and the mDNS port.
  for (const char* part : {"TCP port 47637", "UDP port 5353", "sudo ufw allow 47637/tcp", "sudo ufw allow 5353/udp",
                           "sudo firewall-cmd --permanent --add-port=47637/tcp --add-service=mdns",
                           "sudo firewall-cmd --reload"}) {
    EXPECT_NE(firewall.find(part), std::string::npos) << part;
  }
  EXPECT_EQ(sections[2].paragraphs[1],
            "To receive: click Accept on the banner or the Transfers page. Files are saved in ~/Downloads/Tavo "
            "(you can change the folder in Settings).");
  EXPECT_EQ(sections[4].paragraphs[1], "Join this PC (and your other devices) to that hotspot’s Wi-Fi from the tray.");
  EXPECT_EQ(help_subtitle(), "Your Mac, Linux PC, iPhone and Android phone, working together");

  // Listening elsewhere than the default port: the advice names that port.
  const auto moved = help_sections(40001);
  EXPECT_NE(moved[0].paragraphs[4].find("sudo ufw allow 40001/tcp"), std::string::npos);
  // The port also appears in the hotspot section, so both places have to follow the port passed
  // in.
  EXPECT_NE(moved[4].paragraphs[2].find("TCP port 40001"), std::string::npos);
  EXPECT_EQ(moved[0].paragraphs[4].find("47637"), std::string::npos);
}

// ---- Long transfer lists and the desktop services ---------------------------

TEST(TransferList, OnlyRowsInViewAreBuilt) {
  // Three rows of 88, one with a progress bar (112), two of 88.
  std::vector<float> ends;
  // Running bottom edge: row i reaches from the previous entry, or 0 for the first, to ends[i].
  float y = 0;
  for (const auto state : {TransferState::Completed, TransferState::Offered, TransferState::Declined,
                           TransferState::Receiving, TransferState::Failed, TransferState::Cancelled}) {
    y += transfer_row_height(state);
    ends.push_back(y);
  }
  EXPECT_EQ(ends, (std::vector<float>{88, 176, 264, 376, 464, 552}));
  struct Case {
    float top, bottom;
    std::size_t margin;
    RowSpan want;
  };
  // A span is the first row and one past the last. The view 500 to 2000 touches only row 5, a
  // margin of 2 widens that to 3 through 7, and the end of the list cuts it to {3, 6}.
  const std::vector<Case> cases = {
      {0, 100, 0, {0, 2}},      // row 1 starts at 88, inside the view
      {0, 88, 0, {0, 1}},       // a view ending where row 1 starts leaves it out
      {88, 176, 0, {1, 2}},     // exactly one row
      {87.5f, 88.5f, 0, {0, 2}},
      {300, 310, 0, {3, 4}},    // inside the tall row
      {300, 310, 1, {2, 5}},    // and its neighbours for keyboard navigation
      {0, 50, 3, {0, 4}},       // the margin stops at the ends
      {500, 2000, 2, {3, 6}},   // the last row and two above it
      {1000, 2000, 1, {5, 6}},  // scrolled past the end: only the margin
      {-50, -10, 0, {0, 0}},    // above the list
  };
  for (const auto& c : cases) {
    EXPECT_EQ(rows_in_view(ends, c.top, c.bottom, c.margin), c.want) << c.top << "-" << c.bottom << " ±" << c.margin;
  }
  // With no rows the margin has nothing to add.
  EXPECT_EQ(rows_in_view({}, 0, 100, 2), (RowSpan{0, 0}));

  // A thousand rows: a view of a few rows builds only those.
  std::vector<float> many;
  for (int i = 1; i <= 1000; ++i) many.push_back(88.0f * static_cast<float>(i));
  // The view runs from 44,010 to 44,500. Row 500 starts at 44,000 and row 505 at 44,440, while row
  // 506 starts at 44,528, outside it. The margin of 1 on each side makes {499, 507}.
  const RowSpan span = rows_in_view(many, 88 * 500 + 10, 88 * 500 + 500, 1);
  EXPECT_EQ(span, (RowSpan{499, 507}));
}

TEST(TransferList, ServiceStatusTexts) {
  // Without a reason the sentence ends in a full stop; with one, a colon and the reason follow.
  EXPECT_EQ(folder_chooser_error_status(""), "Couldn't open the folder chooser.");
  EXPECT_EQ(folder_chooser_error_status("no display"), "Couldn't open the folder chooser: no display");
  // The reason may come from outside as ill-formed bytes, so it is repaired before it is shown.
  EXPECT_EQ(folder_chooser_error_status("bad \xff byte"), "Couldn't open the folder chooser: bad \uFFFD byte");
}

// ---- Devices page: avatars, the QR picture, the file chooser ---------------

TEST(DevicesPageExtras, GlyphCodeAndChooserTexts) {
  // Matches the platform as strictly as the labels do, so "iOS" gets the generic picture.
  const std::vector<std::pair<std::string, DeviceGlyph>> glyphs = {
      {"ios", DeviceGlyph::Phone},        {"android", DeviceGlyph::Phone},   {"macos", DeviceGlyph::Computer},
      {"windows", DeviceGlyph::Computer}, {"linux", DeviceGlyph::Computer},  {"", DeviceGlyph::Generic},
      {"iOS", DeviceGlyph::Generic},      {"tv", DeviceGlyph::Generic}};
  for (const auto& [platform, glyph] : glyphs) EXPECT_EQ(device_glyph(platform), glyph) << platform;

  EXPECT_EQ(pairing_code_text("123456"), "123456");
  // Undoes the gap added for display. The leading zero stays, since the code is handled as text
  // and not as a number.
  EXPECT_EQ(pairing_code_text(format_pairing_code("042917")), "042917");
  EXPECT_EQ(pairing_code_text(""), "");

  EXPECT_EQ(file_chooser_status(""), "Couldn't open the file chooser.");
  EXPECT_EQ(file_chooser_status("no portal"), "Couldn't open the file chooser: no portal");
}

TEST(DevicesPageExtras, QrPictureHasAWhiteBorderAndSixPixelModules) {
  // A 21-module code (version 1) with a diagonal of dark modules and the
  // bottom-right corner dark.
  constexpr int kModules = 21;
  const auto dark = [](int x, int y) { return x == y || (x == kModules - 1 && y == kModules - 1); };
  const std::vector<std::uint8_t> rgba = qr_picture(kModules, dark);
  const int side = qr_picture_side(kModules);
  // 21 modules of 6 pixels and 24 pixels of border on each side make 174. That border is four
  // modules wide, the quiet zone the QR standard asks for.
  ASSERT_EQ(side, 21 * 6 + 48);
  ASSERT_EQ(rgba.size(), static_cast<std::size_t>(side * side * 4));
  // Reads one pixel from the rows of four bytes, stored top to bottom. It returns '?' for a colour
  // that is neither pure black nor pure white, so blended edges would fail the comparison.
  const auto pixel = [&](int x, int y) {
    const std::uint8_t* p = &rgba[static_cast<std::size_t>((y * side + x) * 4)];
    EXPECT_EQ(p[3], 0xFF) << x << "," << y;  // every pixel opaque
    return p[0] == 0 && p[1] == 0 && p[2] == 0 ? 'B' : (p[0] == 0xFF && p[1] == 0xFF && p[2] == 0xFF ? 'W' : '?');
  };
  // Every pixel is the colour of the module it lies in, the border white.
  for (int y = 0; y < side; ++y) {
    for (int x = 0; x < side; ++x) {
      const int mx = (x - 24) / 6;
      const int my = (y - 24) / 6;
      // Integer division rounds towards zero, so a border pixel at x = 20 would also give module
      // 0. The border is therefore ruled out before dark() is asked.
      const bool inside = x >= 24 && y >= 24 && x < side - 24 && y < side - 24;
      const char want = inside && dark(mx, my) ? 'B' : 'W';
      if (pixel(x, y) != want) {
        // Stops at the first wrong pixel, as a shifted picture would otherwise report thousands.
        ADD_FAILURE() << "pixel " << x << "," << y << " is " << pixel(x, y);
        return;
      }
    }
  }
  // The largest QR code has 177 modules and gives a side of 1,110 pixels.
  EXPECT_EQ(qr_picture_side(177), 177 * 6 + 48);  // version 40
}

}  // namespace
}  // namespace tavo::app::ui
