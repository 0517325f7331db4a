// tavo-host and tavo-peer together, as the user runs them: pairing through
// the tools, clipboard text both ways, and transfers both ways, answered,
// refused and resumed after a broken data connection.
#include <fstream>
#include <set>

#include "pairing.hpp"
#include "tavo/crypto.hpp"
#include "tools_fixture.hpp"

namespace tavo::test {
namespace {

// Hashes in pieces of 1 MiB, so the 200 MiB files of the transfer tests are never held in memory
// whole. A file that can't be opened fails the test without stopping it; the loop is then skipped
// and the result is the digest of no data.
std::string file_digest(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in) << path;
  Sha256 hash;
  std::vector<char> buf(1 << 20);
  while (in) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    // The last read usually comes up short and sets the fail bit, yet its bytes count. gcount
    // gives their true number, 0 for an empty file; hashing the full buffer instead would mix in
    // bytes left from the read before.
    const auto n = static_cast<std::size_t>(in.gcount());
    hash.update({reinterpret_cast<const std::uint8_t*>(buf.data()), n});
  }
  const auto d = hash.finish();
  return to_hex(d);
}

// Distinct content for each seed, cheap to make in any size.
void write_pattern(const fs::path& path, std::size_t size, std::uint32_t seed) {
  // Makes missing parent directories, so a caller can name src/other/a.txt straight away.
  fs::create_directories(path.parent_path());
  // Opening the stream already creates or truncates the file. A size of 0 skips the loop below and
  // leaves an empty file, which the zero-byte cases need.
  std::ofstream out(path, std::ios::binary);
  std::vector<std::uint32_t> block(1 << 16);
  // Multiplying by an odd number modulo 2^32 never maps two seeds to the same value, so files with
  // different seeds differ from their first word on.
  std::uint32_t x = seed * 2654435761u + 7;
  for (std::size_t left = size; left > 0;) {
    // The generator runs on from block to block instead of starting over, so a piece written at
    // the wrong offset shows up in the digest.
    for (auto& w : block) {
      x = x * 1664525u + 1013904223u;
      w = x;
    }
    // A block holds 65,536 words, which is 262,144 bytes. For 700,000 bytes the loop writes
    // 262,144 twice and then 175,712. Since n is at most left, the subtraction can't wrap around.
    const std::size_t n = std::min(left, block.size() * sizeof(std::uint32_t));
    out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(n));
    left -= n;
  }
}


// The blocks share one host and build on each other: the attempt with the wrong id must leave the
// session open for the block after it, and the address Pixel stores there is the one its plain
// connection uses at the end.
TEST_F(ToolsFlowTest, PairingByUriAndByCodeThenReconnecting) {
  auto h = host({"--name", "Büro PC"});
  const json first = h->command({{"cmd", "pair"}});
  const std::string uri = first.value("uri", "");
  // rfind from position 0 is a starts-with check. The name is percent-encoded from its UTF-8
  // bytes, so ü becomes %C3%BC and the space %20.
  ASSERT_EQ(uri.rfind("tavo://pair?v=1&id=" + host_id_ + "&n=B%C3%BCro%20PC&s=", 0), 0u) << uri;
  EXPECT_NE(uri.find("&p=" + host_port_ + "&h="), std::string::npos) << uri;
  EXPECT_TRUE(std::regex_match(first.value("code", ""), std::regex("[0-9]{6}"))) << first.dump();
  auto parsed = device::parse_pairing_uri(uri);
  ASSERT_TRUE(parsed);

  {
    SCOPED_TRACE("a URI whose id is another PC");
    std::string forged = uri;
    // Skips the four characters of "&id=" and lands on the first digit of the id.
    const auto at = forged.find("&id=") + 4;
    // Swaps one hex digit for another, so the URI keeps its form and the refusal has to come from
    // comparing ids, not from parsing.
    forged[at] = forged[at] == 'a' ? 'b' : 'a';
    auto [status, lines] = run_device("Pixel", {"pair", "--uri", forged});
    EXPECT_NE(status, 0);
    EXPECT_NE(last_peer_stderr_.find("is not the PC of the pairing code"), std::string::npos) << last_peer_stderr_;
  }
  {
    SCOPED_TRACE("by the URI, as read from the QR code");
    auto [status, lines] = run_device("Pixel", {"pair", "--uri", uri});
    ASSERT_EQ(status, 0) << last_peer_stderr_;
    // An assertion rather than an expectation, because lines[0] is read next.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], (json{{"event", "paired"}, {"pc", {{"id", host_id_}, {"name", "Büro PC"}}}}));
    // Reached at the PC's first address that answers, this machine last.
    const json stored = json::parse(read_file(device_dir("Pixel") / "paired.json"));
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0]["id"], host_id_);
    EXPECT_EQ(stored[0]["name"], "Büro PC");
    EXPECT_EQ(std::to_string(stored[0]["port"].get<int>()), host_port_);
    // The stored address depends on the machine: the first one the URI offers, or loopback when it
    // offers none.
    const std::string expected_host = parsed->hosts.empty() ? "127.0.0.1" : parsed->hosts[0];
    EXPECT_EQ(stored[0]["host"], expected_host);
    EXPECT_EQ(h->wait_event("paired")["hello"]["name"], "Pixel");
    // Claims this session's peer_connected event. Left unclaimed, it would satisfy the
    // connected_id call at the end of the test before Pixel has reconnected.
    EXPECT_EQ(connected_id(*h, "Pixel").size(), 64u);
    h->wait_event("peer_disconnected");
  }
  {
    SCOPED_TRACE("the same URI again: the session is used up");
    auto [status, lines] = run_device("Tablet", {"pair", "--uri", uri});
    EXPECT_NE(status, 0);
    EXPECT_NE(last_peer_stderr_.find("pairing refused: no_session"), std::string::npos) << last_peer_stderr_;
  }
  {
    SCOPED_TRACE("a session that has expired");
    // The session lives for 1 ms and the sleep lasts at least 5 ms, so it is over before the
    // device even starts. The host has to report "expired" here, as opposed to the "no_session" of
    // a used one.
    const json brief = h->command({{"cmd", "pair"}, {"ttl_ms", 1}});
    std::this_thread::sleep_for(5ms);
    auto [status, lines] = run_device("Tablet", {"pair", "--port", host_port_, "--code", brief.value("code", "")});
    EXPECT_NE(status, 0);
    EXPECT_NE(last_peer_stderr_.find("pairing refused: expired"), std::string::npos) << last_peer_stderr_;
  }
  {
    SCOPED_TRACE("a URI without addresses: this machine");
    std::string no_hosts = h->command({{"cmd", "pair"}}).value("uri", "");
    // Cuts out what stands between "&h=" and "&exp=", leaving the field in place with an empty
    // value. This relies on "&exp=" coming after "&h=" in the URI.
    const auto from = no_hosts.find("&h=") + 3;
    no_hosts.erase(from, no_hosts.find("&exp=") - from);
    auto [status, lines] = run_device("Tablet", {"pair", "--uri", no_hosts});
    ASSERT_EQ(status, 0) << last_peer_stderr_;
    EXPECT_EQ(json::parse(read_file(device_dir("Tablet") / "paired.json"))[0]["host"], "127.0.0.1");
    h->wait_event("paired");
  }
  {
    SCOPED_TRACE("by the code: a wrong one, then the right one");
    const std::string code = h->command({{"cmd", "pair"}}).value("code", "");
    // Picks a code that is sure to be wrong, even when the real one happens to be 000000.
    const std::string wrong = code == "000000" ? "000001" : "000000";
    auto [bad, unused] = run_device("Laptop", {"pair", "--port", host_port_, "--code", wrong});
    EXPECT_NE(bad, 0);
    EXPECT_NE(last_peer_stderr_.find("wrong code"), std::string::npos) << last_peer_stderr_;
    // Uses the same code again, so a single wrong guess must not end the session.
    auto [status, lines] = run_device("Laptop", {"pair", "--host", "127.0.0.1", "--port", host_port_, "--code", code});
    ASSERT_EQ(status, 0) << last_peer_stderr_;
    EXPECT_EQ(lines, (std::vector<json>{{{"event", "paired"}, {"pc", {{"id", host_id_}, {"name", "Büro PC"}}}}}));
    EXPECT_EQ(h->wait_event("paired")["hello"]["name"], "Laptop");
  }

  const json trusted = h->command({{"cmd", "trusted"}});
  // A set makes the comparison independent of the order in which the host lists its peers.
  std::set<std::string> names;
  for (const auto& p : trusted["peers"]) names.insert(p["name"].get<std::string>());
  EXPECT_EQ(names, (std::set<std::string>{"Pixel", "Tablet", "Laptop"}));

  // Paired for good: a plain connection, no pairing session needed.
  EXPECT_EQ(h->command({{"cmd", "close_pairing"}}), (json{{"reply", "close_pairing"}}));
  // No address is given on the command line, so the device has to find the PC through its
  // paired.json.
  Lines pixel(start_device("Pixel", {"connect"}));
  EXPECT_EQ(pixel.wait_event("peer_connected")["hello"]["deviceId"], host_id_);
  EXPECT_EQ(connected_id(*h, "Pixel").size(), 64u);
  // End of input is how connect mode is told to stop; finish then reads the remaining output and
  // returns the exit status.
  pixel.proc().close_stdin();
  EXPECT_EQ(pixel.finish(), 0) << pixel.proc().stderr_text();
}

TEST_F(ToolsFlowTest, ClipboardTextBothWays) {
  auto h = host();
  // The id is kept because the host's events name a device by its id in "from", "origin" and
  // "device_id".
  const std::string reader_id = pair_by_code(*h, "Reader");
  pair_by_code(*h, "Deaf");

  {
    SCOPED_TRACE("clip: one item from the device");
    auto [status, lines] = run_device("Reader", {"clip", "--port", host_port_, "--text", "from the phone ✓"});
    EXPECT_EQ(status, 0) << last_peer_stderr_;
    // Its own session: connected, the item, and gone again.
    EXPECT_EQ(connected_id(*h, "Reader"), reader_id);
    const json clip = h->wait_event("clipboard");
    EXPECT_EQ(h->wait_event("peer_disconnected")["device_id"], reader_id);
    EXPECT_EQ(clip["from"], reader_id);
    EXPECT_EQ(clip["body"]["origin"], reader_id);
    EXPECT_EQ(clip["body"]["content"], "from the phone ✓");
    EXPECT_EQ(clip["body"]["mime"], "text/plain");
    EXPECT_EQ(clip["body"]["encoding"], "utf8");
    // The digest covers the UTF-8 bytes of the text, including the three bytes of the check mark.
    EXPECT_EQ(clip["body"]["sha256"], to_hex(sha256(std::string_view("from the phone ✓"))));
  }

  // The host's text reaches the device that takes clipboard text, and only it.
  Lines reader(start_device("Reader", {"connect", "--port", host_port_}));
  // Announces only file.receive. Without clipboard.text the host has to leave this device out when
  // it sends text.
  Lines deaf(start_device("Deaf", {"--capabilities", "file.receive", "connect", "--port", host_port_}));
  // Both sessions must be up before the host gets its text, or the Reader could miss the item and
  // the silence towards Deaf would prove nothing.
  connected_id(*h, "Reader");
  connected_id(*h, "Deaf");
  EXPECT_EQ(h->command({{"cmd", "clipboard_text"}, {"text", "from the PC"}}),
            (json{{"reply", "clipboard_text"}, {"sent", true}}));
  const json got = reader.wait_event("message");
  EXPECT_EQ(got["type"], "clipboard");
  EXPECT_EQ(got["body"]["content"], "from the PC");
  EXPECT_EQ(got["body"]["origin"], host_id_);
  // The same text again, or nothing, builds no item.
  EXPECT_EQ(h->command({{"cmd", "clipboard_text"}, {"text", "from the PC"}}),
            (json{{"reply", "clipboard_text"}, {"sent", false}}));
  EXPECT_EQ(h->command({{"cmd", "clipboard_text"}, {"text", ""}}), (json{{"reply", "clipboard_text"}, {"sent", false}}));
  // The PC answers in order: a pong after its clipboard item would have come
  // after the item, so a first message that is the pong means there was none.
  EXPECT_EQ(deaf.command({{"cmd", "ping"}, {"seq", 7}}), (json{{"reply", "ping"}}));
  EXPECT_EQ(deaf.wait_event("message"), (json{{"event", "message"}, {"type", "pong"}, {"body", {{"seq", 7}}}}));

  // And from the connected device, through its own ClipboardSync.
  EXPECT_EQ(reader.command({{"cmd", "clipboard_text"}, {"text", "typed on the phone"}}),
            (json{{"reply", "clipboard_text"}, {"sent", true}}));
  EXPECT_EQ(h->wait_event("clipboard")["body"]["content"], "typed on the phone");
  // The capability list limits what a device is sent, not what it may send: text from Deaf is
  // still taken by the host.
  EXPECT_EQ(deaf.command({{"cmd", "clipboard_text"}, {"text", "the PC takes it"}})["sent"], true);
  EXPECT_EQ(h->wait_event("clipboard")["body"]["content"], "the PC takes it");

  reader.proc().close_stdin();
  deaf.proc().close_stdin();
  EXPECT_EQ(reader.finish(), 0);
  EXPECT_EQ(deaf.finish(), 0);
}

// Checks one finished send: the sender's progress events and exit, and the
// host's record and files.
struct SentFile {
  // The file as offered; its digest and size are what the saved copy is compared with.
  fs::path source;
  // The name expected in the save directory, which differs from the source's when that name is
  // taken: a second a.txt becomes "a (1).txt".
  std::string saved_name;
};

void expect_progress(const std::vector<json>& lines, const std::string& id, std::uint64_t total,
                     Clock::duration took) {
  // Keeps only the events of this transfer, as the output of a receiving device can cover several.
  std::vector<json> progress;
  for (const json& p : events_named(lines, "progress")) {
    if (p["transfer_id"] == id) progress.push_back(p);
  }
  // Even a transfer of zero bytes has to report progress once, with 0 of 0.
  ASSERT_FALSE(progress.empty());
  std::uint64_t last = 0;
  for (const json& p : progress) {
    EXPECT_EQ(p["total_bytes"], total);
    // Equal values are allowed in a row; only a step backwards fails.
    EXPECT_GE(p["sent_bytes"].get<std::uint64_t>(), last) << p.dump();
    last = p["sent_bytes"].get<std::uint64_t>();
  }
  EXPECT_EQ(last, total);
  // At most one per 100 ms, plus the first and the last.
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(took).count();
  // The division rounds down: a run of 250 ms allows 2 + 2 = 4 events, and one under 100 ms allows
  // 2.
  EXPECT_LE(progress.size(), static_cast<std::size_t>(ms / 100 + 2)) << ms << " ms";
}

TEST_F(ToolsFlowTest, SendingToAnAutoAcceptingHost) {
  const fs::path saved = tmp_ / "saved";
  // With --auto-accept the offers need no answer, so the device's send command can run to its end
  // before the test looks at the host.
  auto h = host({"--auto-accept", "--save-dir", saved.string()});
  const std::string phone_id = pair_by_code(*h, "Phone");
  const fs::path src = tmp_ / "src";
  // Many frames and many progress intervals; about 6 s in the sanitizer build.
  constexpr std::size_t kLarge = 200u << 20;
  write_pattern(src / "large.bin", kLarge, 1);
  write_pattern(src / "a.txt", 1000, 2);
  write_pattern(src / "empty.dat", 0, 3);
  write_pattern(src / "other" / "a.txt", 300'000, 4);

  struct Case {
    std::string name;
    std::vector<SentFile> files;
  };
  // The order matters, because the cases share one save directory. The second case leaves
  // empty.dat there, which is why the third expects "empty (1).dat" for the same source.
  const std::vector<Case> cases = {
      {"one large file", {{src / "large.bin", "large.bin"}}},
      {"several, an empty one and two of the same name",
       {{src / "a.txt", "a.txt"}, {src / "empty.dat", "empty.dat"}, {src / "other" / "a.txt", "a (1).txt"}}},
      {"a zero-byte file alone", {{src / "empty.dat", "empty (1).dat"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {"send", "--port", host_port_};
    std::uint64_t total = 0;
    for (const auto& f : c.files) {
      args.push_back(f.source.string());
      // The expected byte count is the sum over the offer, for the second case 1,000 + 0 + 300,000
      // = 301,000.
      total += fs::file_size(f.source);
    }
    // Times the whole run of the tool, start-up and connection included. That is longer than the
    // transfer itself, so the limit on progress events errs on the generous side.
    const auto start = Clock::now();
    auto [status, lines] = run_device("Phone", args);
    const auto took = Clock::now() - start;
    ASSERT_EQ(status, 0) << last_peer_stderr_;
    const auto sender_done = events_named(lines, "transfer");
    ASSERT_FALSE(sender_done.empty());
    EXPECT_EQ(sender_done.back()["info"]["state"], "Completed");
    // Sender and host use the same transfer id, so the sender's id finds the host's record below.
    const std::string id = sender_done.back()["info"]["id"];
    expect_progress(lines, id, total, took);

    const json done = h->wait_transfer(id, "Completed");
    EXPECT_EQ(done["info"]["peer_id"], phone_id);
    EXPECT_EQ(done["info"]["direction"], "Incoming");
    EXPECT_EQ(done["info"]["sent_bytes"], total);
    EXPECT_EQ(done["info"]["total_bytes"], total);
    std::vector<std::string> expected_paths;
    for (const auto& f : c.files) expected_paths.push_back((saved / f.saved_name).string());
    EXPECT_EQ(done["info"]["saved_paths"], expected_paths);
    for (const auto& f : c.files) EXPECT_EQ(file_digest(saved / f.saved_name), file_digest(f.source)) << f.saved_name;
    // Partial files must be gone once the transfer is complete.
    EXPECT_TRUE(partial_files(saved).empty());
  }
}

TEST_F(ToolsFlowTest, AnsweredOffersFromTheHostAndTheDeviceInConnectMode) {
  auto h = host();
  const std::string phone_id = pair_by_code(*h, "Phone");
  const fs::path src = tmp_ / "src";
  write_pattern(src / "photo.jpg", 700'000, 5);
  write_pattern(src / "notes.txt", 2'000, 6);
  const fs::path out = tmp_ / "phone-files";
  Lines phone(start_device("Phone", {"connect", "--port", host_port_, "--out", out.string()}));
  // Waits for the host to register the session; an offer made earlier would be refused because the
  // device isn't connected.
  connected_id(*h, "Phone");

  {
    SCOPED_TRACE("the host offers, the device accepts");
    const std::string id = offered_id(
        h->command({{"cmd", "offer"}, {"device_id", phone_id}, {"paths", {(src / "photo.jpg").string()}}}));
    // wait_transfer takes an empty id to mean any transfer, so going on without one could match
    // the wrong event.
    ASSERT_FALSE(id.empty());
    const json offer = phone.wait_transfer(id, "Offered");
    EXPECT_EQ(offer["info"]["names"], json({"photo.jpg"}));
    EXPECT_EQ(offer["info"]["direction"], "Incoming");
    EXPECT_EQ(offer["info"]["peer_id"], host_id_);
    EXPECT_EQ(phone.command({{"cmd", "accept"}, {"transfer_id", id}}), (json{{"reply", "accept"}}));
    const json done = phone.wait_transfer(id, "Completed");
    EXPECT_EQ(done["info"]["saved_paths"], json({(out / "photo.jpg").string()}));
    EXPECT_EQ(file_digest(out / "photo.jpg"), file_digest(src / "photo.jpg"));
    EXPECT_EQ(h->wait_transfer(id, "Completed")["info"]["sent_bytes"], 700'000);
  }
  {
    SCOPED_TRACE("the host offers, the device declines");
    const std::string id = offered_id(
        h->command({{"cmd", "offer"}, {"device_id", phone_id}, {"paths", {(src / "notes.txt").string()}}}));
    // The offer must have arrived before it is declined, since the device can only answer a
    // transfer it knows.
    phone.wait_transfer(id, "Offered");
    EXPECT_EQ(phone.command({{"cmd", "decline"}, {"transfer_id", id}}), (json{{"reply", "decline"}}));
    h->wait_transfer(id, "Declined");
  }
  {
    SCOPED_TRACE("the device offers, the host accepts");
    // The device names no recipient: in connect mode its offers go to the PC it is connected to.
    const std::string id = offered_id(phone.command({{"cmd", "offer"}, {"paths", {(src / "notes.txt").string()}}}));
    ASSERT_FALSE(id.empty());
    h->wait_transfer(id, "Offered");
    EXPECT_EQ(h->command({{"cmd", "accept"}, {"transfer_id", id}}), (json{{"reply", "accept"}}));
    EXPECT_EQ(phone.wait_transfer(id, "Completed")["info"]["sent_bytes"], 2'000);
    const json saved = h->wait_transfer(id, "Completed");
    EXPECT_EQ(file_digest(saved["info"]["saved_paths"][0].get<std::string>()), file_digest(src / "notes.txt"));
  }
  {
    SCOPED_TRACE("the device offers, the host declines");
    const std::string id = offered_id(phone.command({{"cmd", "offer"}, {"paths", {(src / "notes.txt").string()}}}));
    h->wait_transfer(id, "Offered");
    h->command({{"cmd", "decline"}, {"transfer_id", id}});
    phone.wait_transfer(id, "Declined");
  }
  {
    SCOPED_TRACE("the device offers, then cancels");
    const std::string id = offered_id(phone.command({{"cmd", "offer"}, {"paths", {(src / "notes.txt").string()}}}));
    // Waiting for the host to see the offer makes the cancellation reach it afterwards, so both
    // sides have a transfer to mark as cancelled.
    h->wait_transfer(id, "Offered");
    EXPECT_EQ(phone.command({{"cmd", "cancel"}, {"transfer_id", id}}), (json{{"reply", "cancel"}}));
    phone.wait_transfer(id, "Cancelled");
    h->wait_transfer(id, "Cancelled");
  }
  {
    // These offers fail in the reply itself, which carries "error" in place of a transfer id.
    SCOPED_TRACE("refusals");
    EXPECT_EQ(phone.command({{"cmd", "offer"}, {"paths", {(src / "missing.bin").string()}}}),
              (json{{"reply", "offer"}, {"error", "\u201Cmissing.bin\u201D can't be read"}}));
    EXPECT_EQ(phone.command({{"cmd", "offer"}, {"paths", {src.string()}}}),
              (json{{"reply", "offer"}, {"error", "\u201Csrc\u201D is not a file"}}));
    EXPECT_EQ(phone.command({{"cmd", "offer"}, {"paths", json::array()}}),
              (json{{"reply", "offer"}, {"error", "nothing to send"}}));
    // The file is readable, so what fails here is the recipient, an id that belongs to no
    // connected PC.
    EXPECT_EQ(phone.command({{"cmd", "offer"}, {"device_id", std::string(64, 'f')}, {"paths", {(src / "notes.txt").string()}}}),
              (json{{"reply", "offer"}, {"error", "that device isn't connected or can't receive files"}}));
  }
  phone.proc().close_stdin();
  EXPECT_EQ(phone.finish(), 0) << phone.proc().stderr_text();
}

TEST_F(ToolsFlowTest, SendEndsWithThePcsAnswer) {
  // Started without --auto-accept, so the offer stays open and the sender keeps waiting until the
  // test answers.
  auto h = host();
  pair_by_code(*h, "Phone");
  write_pattern(tmp_ / "doc.pdf", 10'000, 7);
  {
    SCOPED_TRACE("declined");
    // Started in the background instead of through run_device, which would wait for an exit that
    // only the host's answer brings about.
    Lines send(start_device("Phone", {"send", "--port", host_port_, (tmp_ / "doc.pdf").string()}));
    // The id is not known yet, so any offer will do. The wait claims the event, and the same call
    // in the next block therefore finds the new offer and not this one.
    const std::string id = h->wait_transfer("", "Offered")["info"]["id"];
    h->command({{"cmd", "decline"}, {"transfer_id", id}});
    EXPECT_NE(send.finish(), 0);
    EXPECT_NE(send.proc().stderr_text().find("the PC declined the files"), std::string::npos)
        << send.proc().stderr_text();
    EXPECT_EQ(events_named(send.all(), "transfer").back()["info"]["state"], "Declined");
  }
  {
    SCOPED_TRACE("cancelled before it was answered");
    Lines send(start_device("Phone", {"send", "--port", host_port_, (tmp_ / "doc.pdf").string()}));
    const std::string id = h->wait_transfer("", "Offered")["info"]["id"];
    h->command({{"cmd", "cancel"}, {"transfer_id", id}});
    EXPECT_NE(send.finish(), 0);
    EXPECT_NE(send.proc().stderr_text().find("the transfer was cancelled"), std::string::npos)
        << send.proc().stderr_text();
  }
}

TEST_F(ToolsFlowTest, HostOffersToAReceivingDevice) {
  auto h = host();
  const std::string phone_id = pair_by_code(*h, "Phone");
  const fs::path src = tmp_ / "src";
  constexpr std::uint64_t kLarge = 200u << 20;
  write_pattern(src / "one.bin", kLarge, 8);
  write_pattern(src / "empty.txt", 0, 11);
  write_pattern(src / "two.txt", 10, 9);
  write_pattern(src / "sub" / "two.txt", 20, 10);
  const fs::path out = tmp_ / "inbox";
  // In receive mode the device takes offers without a command from the test, and --count 2 makes
  // it exit after the second transfer.
  Lines receiver(start_device("Phone", {"receive", "--port", host_port_, "--out", out.string(), "--count", "2"}));
  connected_id(*h, "Phone");

  const std::string first = offered_id(
      h->command({{"cmd", "offer"}, {"device_id", phone_id}, {"paths", {(src / "one.bin").string()}}}));
  h->wait_transfer(first, "Completed");
  // Two files share a name and an empty one stands between them, so the paths expected below also
  // show that the order of the offer is kept.
  const json second_paths = {(src / "two.txt").string(), (src / "empty.txt").string(), (src / "sub" / "two.txt").string()};
  const std::string second =
      offered_id(h->command({{"cmd", "offer"}, {"device_id", phone_id}, {"paths", second_paths}}));
  // 10 + 0 + 20 bytes.
  EXPECT_EQ(h->wait_transfer(second, "Completed")["info"]["sent_bytes"], 30);
  EXPECT_EQ(receiver.finish(), 0) << receiver.proc().stderr_text();

  // Keyed by transfer id, so that each record can be checked without relying on the order of the
  // events.
  std::map<std::string, json> done;
  for (const json& t : events_named(receiver.all(), "transfer")) {
    if (t["info"]["state"] == "Completed") done[t["info"]["id"]] = t["info"];
  }
  ASSERT_EQ(done.size(), 2u);
  EXPECT_EQ(done[first]["saved_paths"], json({(out / "one.bin").string()}));
  EXPECT_EQ(done[first]["sent_bytes"], kLarge);
  EXPECT_EQ(done[second]["saved_paths"],
            json({(out / "two.txt").string(), (out / "empty.txt").string(), (out / "two (1).txt").string()}));
  EXPECT_EQ(fs::file_size(out / "empty.txt"), 0u);
  EXPECT_EQ(file_digest(out / "one.bin"), file_digest(src / "one.bin"));
  EXPECT_EQ(file_digest(out / "two.txt"), file_digest(src / "two.txt"));
  EXPECT_EQ(file_digest(out / "two (1).txt"), file_digest(src / "sub" / "two.txt"));
  // The transfer isn't timed here, so a minute stands in as its length and allows up to 602
  // events.
  expect_progress(receiver.all(), first, kLarge, 60s);
}

// Five files; the first data connection is cut in the middle of the third.
struct FiveFiles {
  std::vector<fs::path> paths;
  // Counted in bytes from the start of the whole transfer, not of one file.
  std::uint64_t cut = 0;

  explicit FiveFiles(const fs::path& dir) {
    // Whole files lie before and after the cut, among them an empty one that is still to come when
    // the connection breaks.
    const std::vector<std::size_t> sizes = {200'000, 1'000, 900'000, 0, 450'000};
    for (std::size_t i = 0; i < sizes.size(); ++i) {
      paths.push_back(dir / ("part" + std::to_string(i) + ".bin"));
      // Seeds 20 to 24 give every part its own content, so files swapped during the resumption
      // would fail the digest check.
      write_pattern(paths.back(), sizes[i], 20 + static_cast<std::uint32_t>(i));
    }
    // 200,000 + 1,000 + 450,000 = 651,000, out of 1,551,000 bytes in all.
    cut = sizes[0] + sizes[1] + sizes[2] / 2;
  }

  void expect_copied_to(const fs::path& dir) const {
    for (const auto& p : paths) EXPECT_EQ(file_digest(dir / p.filename()), file_digest(p)) << p.filename();
    EXPECT_TRUE(partial_files(dir).empty());
  }
};

// The tool's own record of the transfer: it broke once and went on from
// where the receiver stood, never from the start.
void expect_resumed(const std::vector<json>& lines, std::uint64_t cut) {
  // Collects the states in the order they were printed: an interruption must appear among them and
  // completion must be the last.
  std::vector<std::string> states;
  for (const json& t : events_named(lines, "transfer")) states.push_back(t["info"]["state"]);
  EXPECT_NE(std::find(states.begin(), states.end(), "Interrupted"), states.end());
  EXPECT_EQ(states.back(), "Completed");
  // The count runs across the break without being reset, so a restart from zero would show up as a
  // step backwards.
  std::uint64_t last = 0;
  for (const json& p : events_named(lines, "progress")) {
    EXPECT_GE(p["sent_bytes"].get<std::uint64_t>(), last);
    last = p["sent_bytes"].get<std::uint64_t>();
  }
  EXPECT_GE(last, cut);
}

TEST_F(ToolsFlowTest, SendResumesAfterABrokenDataConnection) {
  const fs::path saved = tmp_ / "saved";
  auto h = host({"--auto-accept", "--save-dir", saved.string()});
  pair_by_code(*h, "Phone");
  const FiveFiles files(tmp_ / "src");
  // Hands the tool the byte count at which its data connection is to be cut; the position comes
  // from FiveFiles and lies inside the third file.
  std::vector<std::string> args = {"send", "--port", host_port_, "--stop-after", std::to_string(files.cut)};
  for (const auto& p : files.paths) args.push_back(p.string());
  auto [status, lines] = run_device("Phone", args);
  ASSERT_EQ(status, 0) << last_peer_stderr_;
  expect_resumed(lines, files.cut);
  const std::string id = events_named(lines, "transfer").back()["info"]["id"];
  // The host took part in the break too. Its events were kept unread while the device ran, so both
  // states can be asked for now, one after the other.
  h->wait_transfer(id, "Interrupted");
  // The empty file counts as well: five were offered and five must be saved.
  EXPECT_EQ(h->wait_transfer(id, "Completed")["info"]["saved_paths"].size(), 5u);
  files.expect_copied_to(saved);
}

TEST_F(ToolsFlowTest, ReceiveResumesAfterABrokenDataConnection) {
  auto h = host();
  const std::string phone_id = pair_by_code(*h, "Phone");
  const FiveFiles files(tmp_ / "src");
  const fs::path out = tmp_ / "inbox";
  // Here the receiving side cuts the connection, and --count 1 makes it exit once the resumed
  // transfer is complete.
  Lines receiver(start_device("Phone", {"receive", "--port", host_port_, "--out", out.string(), "--count", "1",
                                        "--stop-after", std::to_string(files.cut)}));
  // The offer below names this device, which has to be connected by then.
  connected_id(*h, "Phone");
  json paths = json::array();
  for (const auto& p : files.paths) paths.push_back(p.string());
  const std::string id = offered_id(h->command({{"cmd", "offer"}, {"device_id", phone_id}, {"paths", paths}}));
  // The host may have written everything into the socket before the cut, so
  // only the device is sure to see the break.
  h->wait_transfer(id, "Completed");
  EXPECT_EQ(receiver.finish(), 0) << receiver.proc().stderr_text();
  expect_resumed(receiver.all(), files.cut);
  files.expect_copied_to(out);
}

}  // namespace
}  // namespace tavo::test
