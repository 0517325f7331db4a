// The backend without devices: start-up on real files, the state that events
// and commands change, the debug trace, and toasts through a notification
// server that is there (suites Start, State, Trace), that shows no buttons
// (suite NoActions), that never answers or that is missing (suite
// Toastless). Runs in a private session made by scripts/test-session.sh.
#include "backend/backend.hpp"

#include <asio/ip/tcp.hpp>
#include <sys/stat.h>

#include <atomic>
#include <functional>
#include <thread>
#include <nlohmann/json.hpp>

#include "backend_fixture.hpp"

namespace tavo::test {
namespace {

// The settings file once the backend's writer has written what it was given.
nlohmann::json settings_file(Backend& backend) {
  backend.flush_settings();
  // The parse throws on anything but one whole JSON document, so a truncated or half-written file
  // fails the calling test here.
  return nlohmann::json::parse(read_file(backend.data_dir() / "settings.json"));
}

// The inner block destroys the first backend before the second opens the same root. Two alive at
// once would end in the refusal checked in ASecondBackendOnTheSameDataFolderIsRefused.
TEST(Start, FirstStartStoresTheBoundPortAndTheNextReusesIt) {
  TempDir root;
  std::uint16_t first = 0;
  {
    TestBackend pc(root.path());
    ASSERT_TRUE(pc.ok()) << pc.error;
    first = pc.port();
    EXPECT_NE(first, 0);
    EXPECT_EQ(settings_file(*pc.backend)["listen_port"], first);
    EXPECT_TRUE(std::filesystem::is_directory(pc.save_dir()));
    // The state can learn the port later than start-up returns, so this waits for it instead of
    // reading once.
    EXPECT_TRUE(pc.wait_state([&](const app::AppState& s) { return s.listening_port == first; }));
    EXPECT_EQ(pc.backend->server().local().platform, "linux");
    EXPECT_EQ(pc.backend->server().local().app_version, "1.0.1");
    // Vectors compare in order, so moving a capability fails this as surely as dropping one.
    EXPECT_EQ(pc.backend->server().local().capabilities,
              (std::vector<std::string>{"clipboard.text", "clipboard.image", "file.receive"}));
  }
  // The configured default is 1, so a port equal to first can only have come from the settings
  // file.
  TestBackend again(root.path(), port_config(1));  // the stored port wins over the default
  ASSERT_TRUE(again.ok()) << again.error;
  EXPECT_EQ(again.port(), first);
}

TEST(Start, ATakenPortFallsBackToAFreeOneWhichIsStored) {
  asio::io_context io;
  // Port 0 lets the system pick a free port. The acceptor lives until the test ends, so the port
  // stays taken while the backend tries it.
  asio::ip::tcp::acceptor taken(io, asio::ip::tcp::endpoint(asio::ip::address_v4::any(), 0));
  const std::uint16_t port = taken.local_endpoint().port();
  TempDir root;
  TestBackend pc(root.path(), port_config(port, 3));
  ASSERT_TRUE(pc.ok()) << pc.error;
  EXPECT_NE(pc.port(), port);
  // The stored port is the one bound in the end, not the configured one, so the next start asks
  // for the fallback port first.
  EXPECT_EQ(settings_file(*pc.backend)["listen_port"], pc.port());
}

TEST(Start, ASecondBackendOnTheSameDataFolderIsRefused) {
  TempDir root;
  TestBackend first(root.path());
  ASSERT_TRUE(first.ok()) << first.error;
  // The first backend is still in scope here and holds the data folder. The refusal has to come
  // back as an error text naming that folder.
  TestBackend second(root.path());
  EXPECT_FALSE(second.ok());
  EXPECT_EQ(second.error, "Tavo is already running with the data folder " + (root.path() / "data").string());
}

TEST(Start, AKeyStoreThatCannotBeReachedFailsTheStartAndKeepsTheIdentity) {
  TempDir root;
  {
    TestBackend pc(root.path());
    ASSERT_TRUE(pc.ok()) << pc.error;
  }
  // This session has no Secret Service: say the key was sealed in one.
  const std::filesystem::path data = root.path() / "data";
  std::string blob = read_file(data / "identity.key");
  // The fifth byte, at index 4, tells how the key was sealed. This check proves the layout before
  // the next line turns "TVW1F" into "TVW1S"; on another layout that write would damage something
  // else.
  ASSERT_EQ(blob.substr(0, 5), "TVW1F");
  blob[4] = 'S';
  write_file(data / "identity.key", blob);
  // Certificate and key are both compared after the failed start, because a start that answered an
  // unreachable key by making a new identity would replace them and lose every pairing made under
  // the old one.
  const std::string cert = read_file(data / "identity.crt");
  TestBackend again(root.path());
  EXPECT_FALSE(again.ok());
  EXPECT_EQ(again.error, "identity key unavailable: no Secret Service is running");
  EXPECT_EQ(read_file(data / "identity.key"), blob);
  EXPECT_EQ(read_file(data / "identity.crt"), cert);
}

// A data folder that cannot be made is a problem of the identity's files.
TEST(Start, ADataFolderThatCannotBeMadeIsAnIdentityFileProblem) {
  TempDir root;
  // A regular file stands where a parent folder would have to be, so making anything below it
  // fails with ENOTDIR, whose system text ends the expected error.
  write_file(root / "file", "in the way");
  TestBackend pc(root.path(), env_config({{"TAVO_DATA_DIR", (root / "file" / "data").string()}}));
  EXPECT_FALSE(pc.ok());
  EXPECT_EQ(pc.error, "identity file problem: Not a directory");
}

// Whatever the umask, no folder Tavo makes is writable by others: the data
// folder and its parents are private, the save folder and its parents
// readable.
TEST(Start, NoFolderMadeIsWritableByOthersWhateverTheUmask) {
  TempDir root;
  // A mask of 0 takes no permission bits away, so each folder gets exactly the mode the code asks
  // for. The mask belongs to the whole process, hence the old value is kept to be put back.
  const mode_t old_mask = ::umask(0);
  {
    TestBackend pc(root.path(), env_config({{"TAVO_DATA_DIR", (root / "x" / "y" / "data").string()}}));
    ::umask(old_mask);
    // The old mask is already back at this point, since a failed assertion leaves the test at once
    // and would otherwise pass the open mask on to later tests.
    ASSERT_TRUE(pc.ok()) << pc.error;
    pc.backend->flush_settings();
  }
  ::umask(old_mask);
  // Masking with perms::all keeps the nine read, write and execute bits (0777) and drops set-id
  // and sticky bits, so the comparisons below see only who may do what.
  const auto mode_of = [](const std::filesystem::path& p) {
    return std::filesystem::status(p).permissions() & std::filesystem::perms::all;
  };
  for (const char* folder : {"x", "x/y", "x/y/data"}) {
    // owner_all is 0700: neither group nor others may even enter. The parents x and x/y are
    // checked too, because the backend had to make them on the way to the data folder.
    EXPECT_EQ(mode_of(root / folder), std::filesystem::perms::owner_all) << folder;
  }
  for (const char* folder : {"home", "home/Downloads", "home/Downloads/Tavo"}) {
    EXPECT_EQ(mode_of(root / folder), static_cast<std::filesystem::perms>(0755)) << folder;
  }
}

// What could not be read is kept beside the new file and told once: a toast
// at start, the status when the window is first shown (not before, or it
// would be gone by then). Nothing is overwritten.
TEST(Start, FilesThatCannotBeReadAreKeptAndToldOnce) {
  TempDir root;
  {
    // This start only creates the data folder and its files, which are then overwritten with
    // unreadable ones.
    TestBackend first(root.path());
    ASSERT_TRUE(first.ok()) << first.error;
  }
  const std::filesystem::path data = root.path() / "data";
  // The x after the closing brace makes the whole text invalid JSON. The value false differs from
  // the default true, so the check on send_clipboard below would notice if part of the file had
  // been used.
  const std::string settings = R"({"send_clipboard": false}x)";
  // The control byte stands in a second literal because escapes are not interpreted inside a raw
  // string. It follows a complete array, so this file too is broken only at its end.
  const std::string trusted = R"([["aa","Pixel","android",1]])" "\x01";
  write_file(data / "settings.json", settings);
  write_file(data / "trusted.json", trusted);

  // The log has to exist before the backend starts, or the toasts sent during start-up could be
  // missed. It also outlives the block, so it covers the second start as well.
  ToastLog toasts;
  {
    TestBackend pc(root.path());
    ASSERT_TRUE(pc.ok()) << pc.error;
    EXPECT_TRUE(toasts.wait_for(app::kTrustDamagedNotice));
    EXPECT_TRUE(toasts.wait_for(app::kSettingsDamagedNotice));
    EXPECT_EQ(read_file(data / "trusted.json.damaged"), trusted);
    EXPECT_EQ(read_file(data / "settings.json.damaged"), settings);
    EXPECT_TRUE(pc.backend->settings().send_clipboard());  // started from defaults
    EXPECT_TRUE(pc.backend->list_devices().empty());
    EXPECT_EQ(settings_file(*pc.backend)["listen_port"], pc.port());  // a new file beside the kept one

    EXPECT_FALSE(pc.backend->state().status);
    pc.backend->window_shown();
    const std::optional<app::TimedMessage> status = pc.backend->state().status;
    ASSERT_TRUE(status);
    // Both notices share one status, joined by a line break with the trust notice first; set one
    // after the other, the second would have hidden the first.
    EXPECT_EQ(status->text, std::string(app::kTrustDamagedNotice) + "\n" + app::kSettingsDamagedNotice);
    pc.backend->window_shown();
    EXPECT_EQ(pc.backend->state().status, status);  // once
  }

  // The next start reads the new files and has nothing to tell.
  TestBackend again(root.path());
  ASSERT_TRUE(again.ok()) << again.error;
  again.backend->window_shown();
  EXPECT_FALSE(again.backend->state().status);
  // The log spans both starts, so exactly two summaries ahead of the marker means the second start
  // added none.
  EXPECT_EQ(toasts.summaries_before(*again.backend, "marker"),
            (std::vector<std::string>{app::kTrustDamagedNotice, app::kSettingsDamagedNotice}));
  EXPECT_EQ(read_file(data / "settings.json.damaged"), settings);
}

// Every transfer made here has the same peer, whose id is 64 times the letter a, and one file
// named after the transfer: id "x" gives "x.txt". Tests change single fields afterwards where they
// need other values.
TransferInfo transfer(const std::string& id, TransferState state, Direction dir = Direction::Outgoing) {
  TransferInfo t;
  t.id = id;
  t.peer_id = std::string(64, 'a');
  t.peer_name = "Pixel";
  t.names = {id + ".txt"};
  t.state = state;
  t.direction = dir;
  return t;
}

// Reduces the transfers to id and state in the order the state holds them, so that comparing two
// results checks their places too. The pairs are copies and stay valid when the state changes.
std::vector<std::pair<std::string, TransferState>> ids_and_states(Backend& b) {
  return b.with_state([](const app::AppState& s) {
    std::vector<std::pair<std::string, TransferState>> out;
    for (const auto& t : s.transfers) out.emplace_back(t.id, t.state);
    return out;
  });
}

TEST(State, ATransferReportedTwiceKeepsItsFirstPlace) {
  TempDir root;
  TestBackend pc(root.path());
  ASSERT_TRUE(pc.ok()) << pc.error;
  Backend& b = *pc.backend;
  b.handle_event(event::Transfer{transfer("a", TransferState::Offered)});
  b.handle_event(event::Transfer{transfer("b", TransferState::Offered)});
  // The second report of "a" has to replace the entry in its old place. Appending it would give b,
  // a and make rows jump in the list with each progress report.
  b.handle_event(event::Transfer{transfer("a", TransferState::Sending)});
  EXPECT_EQ(ids_and_states(b), (std::vector<std::pair<std::string, TransferState>>{
                                   {"a", TransferState::Sending}, {"b", TransferState::Offered}}));
}

TEST(State, DismissAndClearKeepLiveTransfers) {
  TempDir root;
  TestBackend pc(root.path());
  ASSERT_TRUE(pc.ok()) << pc.error;
  Backend& b = *pc.backend;
  // The index becomes the transfer's id, so "0" is Offered, "1" Completed and so on. Live and
  // finished states alternate: even ids are live and odd ids are finished.
  const std::vector<TransferState> all = {
      TransferState::Offered,   TransferState::Completed, TransferState::Sending, TransferState::Declined,
      TransferState::Receiving, TransferState::Cancelled, TransferState::Interrupted, TransferState::Failed};
  for (std::size_t i = 0; i < all.size(); ++i) {
    b.handle_event(event::Transfer{transfer(std::to_string(i), all[i], Direction::Incoming)});
  }
  const auto before = ids_and_states(b);
  b.dismiss_transfer("2");  // Sending
  // Interrupted counts as live, like Offered, Sending and Receiving: neither dismissing nor
  // clearing may remove it.
  b.dismiss_transfer("6");  // Interrupted
  b.dismiss_transfer("0");  // Offered
  EXPECT_EQ(ids_and_states(b), before);
  b.dismiss_transfer("1");  // Completed
  EXPECT_EQ(ids_and_states(b).size(), all.size() - 1);
  // With "1" gone, "2" moves up to index 1; the order of the rest is kept.
  EXPECT_EQ(ids_and_states(b)[1].first, "2");
  // Of the seven left, clearing takes "3" Declined, "5" Cancelled and "7" Failed.
  b.clear_history();
  EXPECT_EQ(ids_and_states(b), (std::vector<std::pair<std::string, TransferState>>{
                                   {"0", TransferState::Offered},
                                   {"2", TransferState::Sending},
                                   {"4", TransferState::Receiving},
                                   {"6", TransferState::Interrupted}}));
  // Only incoming offers wait for an answer.
  b.handle_event(event::Transfer{transfer("out", TransferState::Offered, Direction::Outgoing)});
  // Two transfers are Offered now, "0" incoming and "out" outgoing. Only the first is ours to
  // accept or decline.
  auto offers = b.pending_offers();
  ASSERT_EQ(offers.size(), 1u);
  EXPECT_EQ(offers[0].id, "0");
}

TEST(State, ToastsForTransfersFollowTheFirstMatchingRule) {
  TempDir root;
  TestBackend pc(root.path());
  ASSERT_TRUE(pc.ok()) << pc.error;
  Backend& b = *pc.backend;
  ToastLog toasts;
  // One transfer is changed a field at a time and reported again under the same id, so each toast,
  // or its absence, comes from the state and direction alone.
  auto t = transfer("x", TransferState::Offered, Direction::Incoming);
  t.peer_name = "Zoë's <phone> & \"tab\"";
  t.names = {"a b.txt", "ünï;,.png"};
  // Counted from here rather than from zero, so windows opened during start-up do not matter. The
  // incoming offer adds one, and the count checked after the last event shows that no other report
  // opens the window.
  const int shows = pc.window->shows;
  b.handle_event(event::Transfer{t});
  EXPECT_EQ(pc.window->shows, shows + 1);
  t.state = TransferState::Completed;
  b.handle_event(event::Transfer{t});
  t.direction = Direction::Outgoing;
  b.handle_event(event::Transfer{t});  // no toast
  t.state = TransferState::Failed;
  t.reason = "disk full";
  b.handle_event(event::Transfer{t});
  t.direction = Direction::Incoming;
  b.handle_event(event::Transfer{t});
  t.state = TransferState::Cancelled;
  b.handle_event(event::Transfer{t});  // no toast
  EXPECT_EQ(pc.window->shows, shows + 1);

  // Six reports give four toasts: the offer, the incoming completion, and the failure once for
  // each direction. The outgoing completion and the cancellation leave no entry.
  EXPECT_EQ(toasts.summaries_before(b, "marker"),
            (std::vector<std::string>{"Zoë's <phone> & \"tab\" wants to send you files", "Received",
                                      "Transfer failed", "Transfer failed"}));
  for (const Toast& shown : toasts.since()) {
    EXPECT_EQ(shown.app, "Tavo");
    if (shown.summary != "marker") {
      // The body is the file names joined with a comma and a space, even for the failures, where
      // the reason "disk full" does not appear. Characters special to markup or lists have to
      // arrive unchanged.
      EXPECT_EQ(shown.body, "a b.txt, ünï;,.png");
    }
  }
  // The list alternates an action's key with its label, so these four strings are two buttons.
  EXPECT_EQ(toasts.since()[0].actions, (std::vector<std::string>{"accept", "Accept", "decline", "Decline"}));
}

TEST(State, ConnectionEventsAndMessages) {
  TempDir root;
  TestBackend pc(root.path());
  ASSERT_TRUE(pc.ok()) << pc.error;
  Backend& b = *pc.backend;
  ToastLog toasts;
  const std::string a(64, 'a'), c(64, 'c');
  // The line break in the name is deliberate: status and toast show the name as it was sent, while
  // the debug trace escapes it.
  Hello hello{a, "Pixel\n8", "android", "1.0", {}, {}};
  b.start_pairing();
  auto pairing = b.state().pairing;
  ASSERT_TRUE(pairing);
  EXPECT_EQ(pairing->code.size(), 6u);
  EXPECT_TRUE(pairing->uri.starts_with("tavo://pair?v=1&id=" + b.device_id() + "&n=Test%20PC&s="));
  EXPECT_NE(pairing->uri.find("&p=" + std::to_string(pc.port()) + "&h="), std::string::npos);
  // Pairing lives in two places, the state shown by the window and the session held by the server.
  // Both must begin together here and end together in the cancel further down.
  EXPECT_TRUE(b.server().current_pairing_session());

  b.handle_event(event::Paired{hello});
  b.handle_event(event::PeerConnected{{c, "Tab", "android", "1.0", {}, {}}});
  auto s = b.state();
  EXPECT_FALSE(s.pairing);
  // No PeerConnected was sent for a: pairing alone marks a device as connected, and it also ends
  // the pairing shown in the state.
  EXPECT_EQ(s.connected, (std::set<std::string>{a, c}));
  ASSERT_TRUE(s.status);
  EXPECT_EQ(s.status->text, "Pixel\n8 is now paired");
  auto paired = toasts.wait_for("Device paired");
  ASSERT_TRUE(paired);
  EXPECT_EQ(paired->body, "Pixel\n8");

  b.handle_event(event::PeerDisconnected{a});
  // Unpairing has to take c out of the connected set by itself, as no PeerDisconnected comes for
  // it.
  b.handle_event(event::Unpaired{c});
  EXPECT_TRUE(b.state().connected.empty());

  b.start_pairing();
  b.cancel_pairing();
  EXPECT_FALSE(b.state().pairing);
  EXPECT_FALSE(b.server().current_pairing_session());

  b.set_clipboard_notice("Text sent");
  EXPECT_EQ(b.state().clipboard_notice->text, "Text sent");
  const int redraws = pc.window->redraws;
  b.set_status("hello");
  EXPECT_GT(pc.window->redraws, redraws);
}

// The window copies what it draws only when the revision moved: a change
// that does not move it would leave a page showing the past.
TEST(State, EveryChangeTheWindowShowsMovesTheRevision) {
  TempDir root;
  TestBackend pc(root.path());
  ASSERT_TRUE(pc.ok()) << pc.error;
  Backend& b = *pc.backend;
  const std::string a(64, 'a');
  const Hello hello{a, "Pixel", "android", "1.0", {}, {}};
  // The order matters, as each step must really change something: cancelling needs the pairing
  // begun before it, dismissing needs the failed transfer "t", and disconnecting needs the device
  // that Paired connected.
  const std::vector<std::pair<std::string, std::function<void()>>> changes = {
      {"status", [&] { b.set_status("hello"); }},
      {"clipboard notice", [&] { b.set_clipboard_notice("Text sent"); }},
      {"pairing", [&] { b.start_pairing(); }},
      {"pairing cancelled", [&] { b.cancel_pairing(); }},
      {"paired", [&] { b.handle_event(event::Paired{hello}); }},
      {"disconnected", [&] { b.handle_event(event::PeerDisconnected{a}); }},
      {"connected", [&] { b.handle_event(event::PeerConnected{hello}); }},
      {"transfer", [&] { b.handle_event(event::Transfer{transfer("t", TransferState::Failed)}); }},
      {"dismissed", [&] { b.dismiss_transfer("t"); }},
      {"favourite", [&] { b.toggle_favorite(a); }},
      {"device clipboard", [&] { b.set_share_clipboard(a, false); }},
      {"send clipboard", [&] { b.set_send_clipboard(false); }},
      {"receive clipboard", [&] { b.set_receive_clipboard(false); }},
      {"save folder", [&] { b.set_save_dir(root / "elsewhere"); }},
      {"removed", [&] { b.remove_device(a); }},
      {"unpaired", [&] { b.handle_event(event::Unpaired{a}); }},
  };
  for (const auto& [name, change] : changes) {
    const std::uint64_t before = b.revision();
    change();
    // Only growth is required, since one change may move the revision more than once. The name
    // tells which entry of the table failed.
    EXPECT_GT(b.revision(), before) << name;
  }
  // Reading moves nothing.
  const std::uint64_t now = b.revision();
  (void)b.state();
  (void)b.list_devices();
  (void)b.pending_offers();
  (void)b.settings().snapshot();
  EXPECT_EQ(b.revision(), now);
}

// Work handed to the file threads runs to its end with the backend whole,
// even when its owner lets go meanwhile; and the last reference is never
// dropped on one of those threads (whose pool the backend owns).
TEST(State, TheBackendGoesOnlyAfterTheWorkHandedOff) {
  TempDir root;
  TestBackend pc(root.path());
  ASSERT_TRUE(pc.ok()) << pc.error;
  // A weak reference shows whether the backend is gone without keeping it alive.
  std::weak_ptr<Backend> weak = pc.backend;
  std::atomic<bool> started{false};
  std::atomic<bool> finished{false};
  std::atomic<bool> alive_at_end{false};
  // The task gets a raw pointer, so it holds no reference of its own. That the backend survives
  // until the task ends must come from run_blocking and the owner's release.
  Backend* b = pc.backend.get();
  b->run_blocking([&] {
    started = true;
    // Keeps the task busy well past the reset below, so its last calls reach the backend after the
    // owner has let go.
    std::this_thread::sleep_for(300ms);
    b->set_status("still here");
    alive_at_end = b->state().status->text == "still here";
    finished = true;
  });
  // Without this wait the reset could come while the task was still queued, and the case of
  // running work would go untested.
  ASSERT_TRUE(wait_until([&] { return started.load(); }));
  pc.backend.reset();  // the last reference
  // Checked right after the reset with no wait, so the reset itself must block until the task is
  // done. The task also writes to this test's locals, which have to outlive it.
  EXPECT_TRUE(finished);
  EXPECT_TRUE(alive_at_end);
  EXPECT_TRUE(weak.expired());
}

TEST(State, PreferencesAreSavedAndReachTheCore) {
  TempDir root;
  TestBackend pc(root.path());
  ASSERT_TRUE(pc.ok()) << pc.error;
  Backend& b = *pc.backend;
  const std::string a(64, 'a');
  b.set_share_clipboard(a, false);
  b.toggle_favorite(a);
  // Device a was never paired here; preferences are kept by id alone, and switching sharing off
  // puts that id into the excluded set.
  EXPECT_EQ(b.clipboard_excluded_devices(), std::set<std::string>{a});
  EXPECT_EQ(settings_file(*pc.backend)["device_prefs"][a],
            (nlohmann::json{{"favorite", true}, {"share_clipboard", false}}));
  b.set_save_dir(root / "elsewhere");
  // The new folder must reach the running server as well as the file, or files would go on landing
  // in the old one until a restart. It is also created straight away.
  EXPECT_EQ(b.server().save_dir(), root / "elsewhere");
  EXPECT_EQ(settings_file(*pc.backend)["save_dir"], (root / "elsewhere").string());
  EXPECT_TRUE(std::filesystem::is_directory(root / "elsewhere"));

  // A save that fails is told: a choice that does not stick is lost.
  {
    // The limit is too small for the settings file, so the write fails with EFBIG, whose text is
    // "File too large". The flush must stay inside this block, or the write could happen after the
    // limit is lifted.
    FileSizeLimit full(16);
    b.set_receive_clipboard(false);
    b.flush_settings();
  }
  const std::optional<app::TimedMessage> status = b.state().status;
  ASSERT_TRUE(status);
  EXPECT_EQ(status->text, std::string(app::kSettingsSaveFailedPrefix) + "File too large");
  EXPECT_FALSE(b.settings().receive_clipboard());
  // Memory and file now differ: the choice holds for this run, while the file keeps its last good
  // content. settings_file flushes again with the limit gone, so this also shows that a flush does
  // not retry the failed write.
  EXPECT_EQ(settings_file(*pc.backend)["receive_clipboard"], true);
}

TEST(Trace, OneLinePerEventWithItsSummary) {
  const std::string id(64, 'e');
  TransferInfo failed = transfer("t", TransferState::Failed, Direction::Incoming);
  failed.reason = "hash mismatch";
  ClipboardBody body;
  body.content = std::string(30, 'x') + "ÿ\nxxxxxxxxxxxxxxxxxxxxxxxx";
  // Line breaks come out as \x0a, so a device name cannot start a trace line of its own. Clipboard
  // text is cut to 40 characters before escaping: 30 x, the ÿ, the line break and 8 more x. The
  // Unpaired text is cut at 60, of which "Unpaired(device_id: " and its opening quote take 21,
  // leaving 39 of the id.
  const std::vector<std::pair<Event, std::string>> cases = {
      {event::PeerConnected{{id, "Pixel", "android", "1.0", {}, {}}}, "connected Pixel"},
      {event::PeerConnected{{id, "Evil\nEVENT paired x", "android", "1.0", {}, {}}},
       "connected Evil\\x0aEVENT paired x"},
      {event::PeerDisconnected{id}, "disconnected"},
      {event::Paired{{id, "Zoë", "android", "1.0", {}, {}}}, "paired Zoë"},
      {event::Clipboard{body, id}, "clipboard " + std::string(30, 'x') + "ÿ\\x0axxxxxxxx"},
      {event::Transfer{transfer("t", TransferState::Receiving, Direction::Incoming)}, "transfer Incoming Receiving"},
      {event::Transfer{failed}, "transfer Incoming Failed(hash mismatch)"},
      {event::Listening{47637}, "Listening(port: 47637)"},
      {event::Unpaired{id}, "Unpaired(device_id: \"" + id.substr(0, 60 - 21) + ""},
      {event::Problem{"Couldn't save"}, "Problem(text: \"Couldn't save\")"},
  };
  for (const auto& [e, want] : cases) EXPECT_EQ(app::event_summary(e), want);
}

TEST(Trace, WrittenOnlyWithTavoDebugLog) {
  TempDir root;
  {
    // Each backend gets a root of its own, so the second cannot find trace lines or settings left
    // by the first.
    TestBackend pc(root / "quiet");
    ASSERT_TRUE(pc.ok()) << pc.error;
    pc.backend->handle_event(event::Listening{5});
    EXPECT_TRUE(pc.trace_lines().empty());
  }
  TestBackend pc(root / "loud", env_config({{"TAVO_DEBUG_LOG", ""}}));
  ASSERT_TRUE(pc.ok()) << pc.error;
  pc.backend->handle_event(event::PeerDisconnected{"x"});
  auto lines = pc.trace_lines();
  ASSERT_FALSE(lines.empty());
  // Only the last line is compared, because start-up may have traced events of its own. Each entry
  // keeps its line break.
  EXPECT_EQ(lines.back(), "EVENT disconnected\n");
}

// Run with a notification server that never answers, and with none: the
// events are still applied at once and nothing is lost.
// A notification server without buttons gets the plain offer toast; the
// window, which has them, still opens.
TEST(NoActions, TheOfferToastIsShownWithoutButtons) {
  // Confirms what this suite depends on: the running server reports no support for actions. With
  // another server the empty action list below would prove nothing.
  EXPECT_FALSE(platform::make_notifier(desktop())->supports_actions());
  TempDir root;
  TestBackend pc(root.path());
  ASSERT_TRUE(pc.ok()) << pc.error;
  ToastLog toasts;
  auto t = transfer("x", TransferState::Offered, Direction::Incoming);
  t.peer_name = "Pixel 8";
  t.names = {"a.txt", "b.png"};
  const int shows = pc.window->shows;
  pc.backend->handle_event(event::Transfer{t});
  const auto toast = toasts.wait_for("Pixel 8 wants to send you files");
  ASSERT_TRUE(toast);
  EXPECT_EQ(toast->app, "Tavo");
  EXPECT_EQ(toast->body, "a.txt, b.png");
  EXPECT_TRUE(toast->actions.empty());
  EXPECT_EQ(pc.window->shows, shows + 1);
}

TEST(Toastless, EventsAndSettingsDoNotWaitForToasts) {
  TempDir root;
  TestBackend pc(root.path());
  ASSERT_TRUE(pc.ok()) << pc.error;
  Backend& b = *pc.backend;
  const std::string a(64, 'a');
  // Five rounds of three events and one setting are timed together. Waiting on the silent server
  // for even one toast could use up the one second allowed.
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 5; ++i) {
    b.handle_event(event::Paired{{a, "Pixel", "android", "1.0", {}, {}}});
    auto t = transfer("t" + std::to_string(i), TransferState::Offered, Direction::Incoming);
    b.handle_event(event::Transfer{t});
    t.state = TransferState::Failed;
    b.handle_event(event::Transfer{t});
  }
  b.set_favorite(a, true);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  EXPECT_EQ(b.state().status->text, "Pixel is now paired");
  // Each offer is followed by a failure under the same id, t0 to t4, so none still waits for an
  // answer.
  EXPECT_EQ(b.pending_offers().size(), 0u);
  // Read after the time check, since it waits for the disk, which is not what the limit measures.
  EXPECT_EQ(settings_file(*pc.backend)["device_prefs"][a]["favorite"], true);
  // Core events keep flowing through the loop meanwhile.
  b.start_pairing();
  EXPECT_TRUE(b.state().pairing);
  // Comes last, so everything above ran against the suite's server. pc is still alive here, and
  // its backend is destroyed only after the server has stopped.
  stop_notification_server();
}

}  // namespace
}  // namespace tavo::test
