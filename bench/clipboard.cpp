// Clipboard benchmark: the real backend with its clipboard watcher on the
// GTK clipboard of a private Xvfb display, and a paired phone made with the
// device library over TLS on 127.0.0.1. Prints, each against its target:
// - copies made here with xclip until the phone has them (median, p95);
// - items sent by the phone until `xclip -o` pastes them (median, p95);
// - the CPU the whole process spends while the clipboard sits idle;
// - bursts from the phone (a flood of text items, runs of large images):
//   how long a file offer sent right after a burst takes to reach the app,
//   how long after the phone stopped the app is idle again, how many times
//   the clipboard changed hands, and the peak resident memory meanwhile;
// - the time to encode a 4K screenshot for sending.
//
// It re-runs itself under scripts/test-session.sh --x, so it never touches
// the user's own display or clipboard, and skips when Xvfb or xclip is
// missing.
//
//   bench_clipboard [--copies N] [--idle-seconds S] [--encode-rounds R] [--burst-items N]
#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <signal.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "backend/backend.hpp"
#include "clipboard/hash.hpp"
#include "clipboard_fixture.hpp"  // xclip as the user's other programs
#include "clipboard/watcher.hpp"
#include "device.hpp"
#include "clipboard/images.hpp"
#include "platform/desktop_thread.hpp"
#include "session.hpp"
#include "tavo/key_protector.hpp"
#include "tavo/trust_store.hpp"
#include "measure.hpp"

namespace {

using namespace tavo;
using namespace std::chrono_literals;
using tavo::bench::verdict;
using tavo::bench::on_path;
using tavo::bench::ms_between;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Set in the environment of the re-run inside the private session.
constexpr char kInSessionVar[] = "TAVO_BENCH_CLIPBOARD_SESSION";

[[noreturn]] void die(const std::string& why) {
  std::fprintf(stderr, "bench_clipboard: %s\n", why.c_str());
  std::exit(1);
}

struct Summary {
  double median = 0;
  double p95 = 0;
  double max = 0;
};

// Median and 95th percentile (nearest rank) of a non-empty sample.
Summary summarise(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  Summary s;
  s.median = bench::median(v);
  s.p95 = v[(95 * n + 99) / 100 - 1];
  s.max = v.back();
  return s;
}

// utime + stime of one thread of this process, in seconds; 0 when gone.
double thread_cpu_seconds(const std::string& tid) {
  return bench::stat_cpu_seconds("/proc/self/task/" + tid + "/stat").value_or(0);
}

// The id of this process's thread named `name`, or nothing.
std::optional<std::string> thread_named(const std::string& name) {
  for (const auto& e : fs::directory_iterator("/proc/self/task")) {
    std::ifstream in(e.path() / "comm");
    std::string comm;
    std::getline(in, comm);
    if (comm == name) return e.path().filename().string();
  }
  return std::nullopt;
}

// The calling thread's CPU time, in milliseconds.
double thread_cpu_ms() {
  timespec t{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

double process_cpu_seconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  auto sec = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return sec(u.ru_utime) + sec(u.ru_stime);
}

// ------------------------------------------------------------ the phone

// A paired phone with a registered session to the PC: its own runtime, and
// every clipboard item it receives kept with the instant it arrived.
class Phone {
 public:
  Phone(const fs::path& dir, app::Backend& pc) : guard_(io_.get_executor()) {
    thread_ = std::thread([this] { io_.run(); });
    FileKeyProtector protector(dir / "config" / "identity-wrap.key");
    auto identity = load_or_create_identity(dir / "phone", "Bench phone", protector);
    if (!identity) die(identity.error().text());
    auto tls = device::client_context(*identity);
    if (!tls) die(tls.error());
    // Trusted as a completed pairing leaves it.
    if (!pc.server().trust()->add(new_trusted_peer(identity->device_id, "Bench phone", "android"))) {
      die("can't add the phone to the trust store");
    }
    auto conn = std::make_shared<device::PcConnection>(io_.get_executor(), std::move(*tls));
    const Hello mine = device::device_hello(*identity, "Bench phone", "android", {"clipboard.text", "clipboard.image"});
    const std::uint16_t port = pc.server().local_port();
    auto opened = asio::co_spawn(
        io_,
        [conn, mine, port]() -> asio::awaitable<Expected<void, std::string>> {
          auto open = co_await conn->open("127.0.0.1", port);
          if (!open) co_return unexpected(open.error());
          auto reply = co_await device::exchange_hello(*conn, mine);
          if (!reply) co_return unexpected(reply.error());
          co_return Expected<void, std::string>();
        },
        asio::use_future);
    if (opened.wait_for(20s) != std::future_status::ready) die("the phone's connection did not open");
    if (auto r = opened.get(); !r) die("the phone could not connect: " + r.error());
    // The PC it paired with, not just any certificate.
    if (conn->pc_id() != pc.device_id()) die("the PC's certificate is not the one paired with");
    session_ = device::Session::start(
        conn, [this](Envelope env) { on_message(std::move(env)); },
        [ended = ended_](device::SessionEnd) { ended->set_value(); });
    sync_.emplace(identity->device_id, static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                           std::chrono::system_clock::now().time_since_epoch())
                                           .count()));
    id_ = identity->device_id;
  }

  ~Phone() {
    if (session_) {
      session_->close();
      session_.reset();
      // Its reader calls on_message until then.
      if (ended_->get_future().wait_for(10s) != std::future_status::ready) die("the phone's session did not end");
    }
    guard_.reset();
    io_.stop();
    thread_.join();
  }

  const std::string& id() const { return id_; }

  // Sends `text` as if copied on the phone.
  void send_text(const std::string& text) {
    std::optional<ClipboardBody> body = sync_->build_text(text);
    if (!body) die("the phone could not build an item");
    if (!session_->send(Message(std::move(*body)))) die("the phone's session ended");
  }

  // Sends an encoded image as if copied on the phone; never the same bytes
  // twice in a row (the phone would not send them).
  void send_image(const Bytes& bytes) {
    std::optional<ClipboardBody> body = sync_->build_image(bytes, "image/png");
    if (!body) die("the phone could not build an image item");
    if (!session_->send(Message(std::move(*body)))) die("the phone's session ended");
  }

  // Offers one small file; returns the transfer's id.
  std::string send_offer() {
    FileOffer offer{new_uuid_v4(), base64_encode(random_bytes(32)), {FileInfo{0, "after the burst.txt", "text/plain", 1}},
                    std::nullopt};
    std::string id = offer.transfer_id;
    if (!session_->send(Message(std::move(offer)))) die("the phone's session ended");
    return id;
  }

  // When the item holding `text` arrived, or nothing after `timeout`. Items
  // received before it are dropped and counted as strays.
  std::optional<Clock::time_point> wait_text(const std::string& text, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    const auto deadline = Clock::now() + timeout;
    for (;;) {
      while (!received_.empty()) {
        Item item = std::move(received_.front());
        received_.pop_front();
        if (item.content == text) return item.at;
        ++strays_;
      }
      if (cv_.wait_until(lock, deadline) == std::cv_status::timeout && received_.empty()) return std::nullopt;
    }
  }

  // Clipboard items received and not yet waited for, plus the strays.
  std::size_t unexpected_items() {
    std::lock_guard lock(mu_);
    return received_.size() + strays_;
  }

 private:
  struct Item {
    Clock::time_point at;
    std::string content;
  };

  void on_message(Envelope env) {
    const auto at = Clock::now();
    auto* body = std::get_if<ClipboardBody>(&env.message);
    if (body == nullptr) return;
    {
      std::lock_guard lock(mu_);
      received_.push_back(Item{at, std::move(body->content)});
    }
    cv_.notify_all();
  }

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::thread thread_;
  std::shared_ptr<device::Session> session_;
  std::shared_ptr<std::promise<void>> ended_ = std::make_shared<std::promise<void>>();
  std::optional<ClipboardSync> sync_;
  std::string id_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Item> received_;  // guarded by mu_
  std::size_t strays_ = 0;     // guarded by mu_
};

// ------------------------------------------------------------ the screenshot

// A 4K desktop as a screenshot shows it: a smooth wallpaper gradient, a few
// windows with title bars and lines of small glyphs, and a task bar. Opaque,
// and deterministic from run to run.
app::ClipboardPixels screenshot(std::uint32_t w, std::uint32_t h) {
  app::ClipboardPixels p{w, h, Bytes(std::size_t{w} * h * 4)};
  auto put = [&](std::uint32_t x, std::uint32_t y, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
    std::uint8_t* px = &p.rgba[(std::size_t{y} * w + x) * 4];
    px[0] = r;
    px[1] = g;
    px[2] = b;
    px[3] = 255;
  };
  auto fill = [&](std::uint32_t x0, std::uint32_t y0, std::uint32_t x1, std::uint32_t y1, std::uint8_t r,
                  std::uint8_t g, std::uint8_t b) {
    for (std::uint32_t y = y0; y < std::min(y1, h); ++y)
      for (std::uint32_t x = x0; x < std::min(x1, w); ++x) put(x, y, r, g, b);
  };
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      put(x, y, static_cast<std::uint8_t>(20 + 60 * y / h), static_cast<std::uint8_t>(50 + 70 * x / w),
          static_cast<std::uint8_t>(110 + 90 * (x + y) / (w + h)));
    }
  }
  // 96 glyphs of 6 x 10 dots, drawn at twice the size in 16 x 28 cells.
  std::uint32_t rng = 12345;
  auto next = [&rng] {
    rng = rng * 1664525u + 1013904223u;
    return rng >> 8;
  };
  std::vector<std::uint64_t> glyphs(96);
  for (auto& g : glyphs) g = (std::uint64_t{next()} << 24 ^ next()) & ((std::uint64_t{1} << 60) - 1);
  struct Window {
    std::uint32_t x, y, w, h;
  };
  const Window windows[] = {{160, 120, 2000, 1500}, {1900, 400, 1700, 1400}, {600, 1100, 1500, 850}};
  for (const Window& win : windows) {
    fill(win.x - 2, win.y - 2, win.x + win.w + 2, win.y + win.h + 2, 190, 190, 196);
    fill(win.x, win.y, win.x + win.w, win.y + win.h, 248, 248, 248);
    fill(win.x, win.y, win.x + win.w, win.y + 64, 226, 226, 232);
    for (std::uint32_t line_y = win.y + 100; line_y + 28 < win.y + win.h - 40; line_y += 40) {
      std::uint32_t x = win.x + 40;
      const std::uint32_t right = win.x + win.w - 40 - next() % 400;
      while (x + 16 * 10 < right) {
        const std::uint32_t letters = 2 + next() % 8;
        for (std::uint32_t l = 0; l < letters; ++l, x += 16) {
          const std::uint64_t g = glyphs[next() % glyphs.size()];
          for (std::uint32_t gy = 0; gy < 10; ++gy)
            for (std::uint32_t gx = 0; gx < 6; ++gx)
              if (g >> (gy * 6 + gx) & 1) fill(x + 2 + gx * 2, line_y + 4 + gy * 2, x + 4 + gx * 2, line_y + 6 + gy * 2, 36, 36, 40);
        }
        x += 16;  // the space between words
      }
    }
  }
  fill(0, h - 96, w, h, 30, 32, 40);
  for (std::uint32_t i = 0; i < 12; ++i) {
    fill(40 + i * 110, h - 80, 40 + i * 110 + 64, h - 16, static_cast<std::uint8_t>(60 + i * 15),
         static_cast<std::uint8_t>(140 - i * 7), 220);
  }
  return p;
}

// ------------------------------------------------------------ the measurements

struct Options {
  int copies = 50;
  int idle_seconds = 10;
  int encode_rounds = 5;
  int burst_items = 30'000;
};

void print_latency(const char* what, const std::vector<double>& ms, int misses) {
  if (ms.empty()) {
    std::printf("clipboard: %s: nothing arrived (%d lost) MISSED\n", what, misses);
    return;
  }
  const Summary s = summarise(ms);
  std::printf("clipboard: %s: median %.1f ms, p95 %.1f ms, max %.1f ms over %zu items, %d lost "
              "(target: median < 100 ms) %s\n",
              what, s.median, s.p95, s.max, ms.size(), misses, verdict(s.median < 100 && misses == 0));
}

// Copies made here until the phone receives them, one at a time.
void pc_to_phone(Phone& phone, const Options& o) {
  std::vector<double> ms;
  int misses = 0;
  for (int i = 0; i < o.copies; ++i) {
    const std::string text = "copied on the PC, number " + std::to_string(i);
    const auto start = Clock::now();
    if (!test::xclip_in(text)) die("xclip -i failed");
    if (auto at = phone.wait_text(text, 5s)) {
      ms.push_back(ms_between(start, *at));
    } else {
      ++misses;
    }
    std::this_thread::sleep_for(20ms);  // a person copies a few times a second at most
  }
  print_latency("PC to device, xclip -i until the device has the \"clipboard\" message", ms, misses);
}

// Items sent by the phone until a paste here returns them.
void phone_to_pc(Phone& phone, const Options& o) {
  std::vector<double> ms;
  int misses = 0;
  const std::size_t strays_before = phone.unexpected_items();
  for (int i = 0; i < o.copies; ++i) {
    const std::string text = "copied on the phone, number " + std::to_string(i);
    const auto start = Clock::now();
    phone.send_text(text);
    const auto deadline = start + 5s;
    bool pasted = false;
    while (Clock::now() < deadline) {
      if (test::xclip_out("", 2s) == text) {
        pasted = true;
        break;
      }
      std::this_thread::sleep_for(2ms);
    }
    if (pasted) {
      ms.push_back(ms_between(start, Clock::now()));
    } else {
      ++misses;
    }
    std::this_thread::sleep_for(20ms);
  }
  print_latency("device to PC, sent until xclip -o pastes it", ms, misses);
  // The watcher sees each item land on the clipboard; none may go back.
  std::this_thread::sleep_for(500ms);
  const std::size_t echoed = phone.unexpected_items() - strays_before;
  std::printf("clipboard:   items sent back to the device they came from: %zu (target 0) %s\n", echoed,
              verdict(echoed == 0));
}

void idle_cpu(const Options& o) {
  std::this_thread::sleep_for(1s);  // the last paste's requests settle
  const std::optional<std::string> watcher = thread_named("clipboard-watch");
  const double watcher_before = watcher ? thread_cpu_seconds(*watcher) : 0;
  const double before = process_cpu_seconds();
  const auto start = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(o.idle_seconds));
  const double wall = std::chrono::duration<double>(Clock::now() - start).count();
  const double percent = 100 * (process_cpu_seconds() - before) / wall;
  std::printf("clipboard: idle CPU of the whole process (watcher polling every %lld ms, desktop thread, runtime, "
              "one connected device): %.3f %% of one core over %.1f s (target < 0.5 %%) %s\n",
              static_cast<long long>(app::POLL_INTERVAL.count()), percent, wall, verdict(percent < 0.5));
  if (watcher) {
    std::printf("clipboard:   of which the clipboard-watch thread: %.3f %% (for information)\n",
                100 * (thread_cpu_seconds(*watcher) - watcher_before) / wall);
  }
}

// ------------------------------------------------------------ bursts

// A line of /proc/self/status ("VmHWM", "VmRSS") in MiB.
double status_mib(const std::string& key) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(key + ":", 0) == 0) return std::strtod(line.c_str() + key.size() + 1, nullptr) / 1024;
  }
  return 0;
}

// The kernel forgets the peak resident set size; VmHWM starts again from now.
void reset_peak_rss() { std::ofstream("/proc/self/clear_refs") << "5"; }

// Milliseconds from `from` until the whole process spends less than 2 % of
// one core over a 200 ms window (the start of that window counts), or
// nothing after `limit`.
std::optional<double> ms_until_idle(Clock::time_point from, std::chrono::seconds limit) {
  double cpu = process_cpu_seconds();
  Clock::time_point at = Clock::now();
  while (Clock::now() - from < limit) {
    std::this_thread::sleep_for(200ms);
    const double cpu_now = process_cpu_seconds();
    const Clock::time_point now = Clock::now();
    if ((cpu_now - cpu) / std::chrono::duration<double>(now - at).count() < 0.02) return ms_between(from, at);
    cpu = cpu_now;
    at = now;
  }
  return std::nullopt;
}

// What a burst did to the app.
struct BurstResult {
  double offer_ms = -1;  // a file offer sent right after the burst, until it was in the app's state
  std::optional<double> idle_ms;  // the phone's last item until the app was idle again
  std::uint64_t owner_changes = 0;
  double rss_before = 0;
  double peak_rss = 0;
};

// Runs `send` (the phone's burst), then offers a file, and watches the app
// until it is idle again.
template <class Send>
BurstResult burst(Phone& phone, app::Backend& backend, Send send) {
  BurstResult r;
  std::this_thread::sleep_for(500ms);  // what came before settles
  reset_peak_rss();
  r.rss_before = status_mib("VmRSS");
  const std::uint64_t changes_before = backend.clipboard().change_count();
  send();
  const Clock::time_point sent = Clock::now();
  const std::string id = phone.send_offer();
  const bool offered = test::wait_for(
      [&] {
        return backend.with_state([&](const app::AppState& s) {
          return std::any_of(s.transfers.begin(), s.transfers.end(), [&](const TransferInfo& t) { return t.id == id; });
        });
      },
      600s);
  if (offered) r.offer_ms = ms_between(sent, Clock::now());
  r.idle_ms = ms_until_idle(sent, 600s);
  r.owner_changes = backend.clipboard().change_count() - changes_before;
  r.peak_rss = status_mib("VmHWM");
  backend.decline_offer(id);
  return r;
}

void print_burst(const std::string& what, const BurstResult& r, const std::string& landed, bool landed_ok) {
  // The offer comes after every item of the burst; what it may not wait
  // for is the clipboard work those items cause.
  std::printf("clipboard: %s: a file offer sent right after reached the app after %.0f ms (target < 1000 ms) %s\n",
              what.c_str(), r.offer_ms, verdict(r.offer_ms >= 0 && r.offer_ms < 1000));
  if (r.idle_ms) {
    std::printf("clipboard:   idle again %.0f ms after the device stopped (target < 3000 ms) %s\n", *r.idle_ms,
                verdict(*r.idle_ms < 3000));
  } else {
    std::printf("clipboard:   still busy 600 s after the device stopped MISSED\n");
  }
  std::printf("clipboard:   the clipboard changed hands %llu times; %s %s\n",
              static_cast<unsigned long long>(r.owner_changes), landed.c_str(), verdict(landed_ok));
  std::printf("clipboard:   peak RSS %.0f MiB (%.0f MiB before the burst, for information)\n", r.peak_rss, r.rss_before);
}

std::uint64_t content_hash(app::Backend& backend) { return backend.clipboard_bridge()->last_content_hash(); }

void bursts(Phone& phone, app::Backend& backend, const Options& o) {
  std::string newest;
  const BurstResult text = burst(phone, backend, [&] {
    for (int i = 0; i < o.burst_items; ++i) {
      newest = "burst item " + std::to_string(i);
      phone.send_text(newest);
    }
  });
  const bool text_landed = test::xclip_out("", 10s) == newest;
  print_burst("a burst of " + std::to_string(o.burst_items) + " text items from the device", text,
              text_landed ? "the newest is on the clipboard" : "the newest is NOT on the clipboard", text_landed);

  // Solid colours: PNGs well inside the item limit (a few hundred KB even
  // at 6324 x 6324) that cost the full pixel count to decode. Two shades, so
  // no item repeats the one before.
  auto solid = [](std::uint32_t side, std::uint8_t grey) {
    const Bytes rgba(std::size_t{side} * side * 4, grey);
    auto png = app::encode_clipboard_image(side, side, rgba);
    if (!png) die("a solid image did not encode within the item limit");
    return std::pair{png->bytes, app::image_hash(rgba)};
  };
  struct Run {
    std::uint32_t side;
    const char* what;
  };
  for (const Run& run : {Run{4096, "at the size limit for devices"}, Run{6324, "over the size limit for devices"}}) {
    const auto [dark, dark_hash] = solid(run.side, 40);
    const auto [light, light_hash] = solid(run.side, 220);
    const std::uint64_t hash_before = content_hash(backend);
    const BurstResult images = burst(phone, backend, [&] {
      for (int i = 0; i < 10; ++i) phone.send_image(i % 2 == 0 ? dark : light);
    });
    std::string landed;
    bool ok = true;
    if (content_hash(backend) == light_hash) {
      landed = "the newest is on the clipboard";
    } else if (content_hash(backend) == hash_before) {
      landed = "none was written";
    } else {
      landed = "the echo marker is not the newest image's";
      ok = false;
    }
    char what[160];
    std::snprintf(what, sizeof what, "10 PNG images of %ux%u (%zu KB) from the device, %s", run.side, run.side,
                  dark.size() / 1000, run.what);
    print_burst(what, images, landed, ok);
  }
}

void encode_4k(const Options& o) {
  const app::ClipboardPixels shot = screenshot(3840, 2160);
  std::vector<double> ms;
  std::vector<double> cpu_ms;
  std::optional<app::EncodedImage> encoded;
  for (int round = 0; round < o.encode_rounds; ++round) {
    const double cpu_start = thread_cpu_ms();
    const auto start = Clock::now();
    encoded = app::encode_clipboard_image(shot.width, shot.height, shot.rgba);
    ms.push_back(ms_between(start, Clock::now()));
    cpu_ms.push_back(thread_cpu_ms() - cpu_start);
    if (!encoded) die("the 4K screenshot did not encode within the item limit");
  }
  const auto decoded = app::decode_clipboard_image(encoded->bytes);
  const Summary s = summarise(ms);
  // The CPU time tells what other programs on a shared machine added.
  std::printf("clipboard: 4K screenshot (3840x2160 RGBA) encoded for sending: median %.1f ms of %d rounds "
              "(max %.1f ms; CPU median %.1f ms) as %s, %zu KiB, %ux%u (target < 150 ms) %s\n",
              s.median, o.encode_rounds, s.max, summarise(cpu_ms).median, encoded->mime.c_str(),
              encoded->bytes.size() / 1024, decoded ? decoded->width : 0, decoded ? decoded->height : 0,
              verdict(s.median < 150));
}

int run(const Options& o) {
  std::string tmpl = (fs::temp_directory_path() / "tavo-bench-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) die("mkdtemp failed");
  const fs::path tmp = tmpl;

  asio::io_context runtime;
  auto runtime_guard = asio::make_work_guard(runtime);
  std::vector<std::thread> runtime_threads;
  for (int i = 0; i < 2; ++i) runtime_threads.emplace_back([&runtime] { runtime.run(); });
  // GTK runs on the desktop thread, on GLib's default context.
  platform::DesktopThread desktop(platform::DesktopThreadOptions{.default_context = true});

  app::BackendServices services;
  services.runtime = runtime.get_executor();
  services.desktop = &desktop;
  app::BackendOptions options;
  options.env = [data = (tmp / "data").string(), base = app::process_env()](const char* name) -> std::optional<std::string> {
    if (std::string_view(name) == "TAVO_DATA_DIR") return data;
    if (std::string_view(name) == "TAVO_DEVICE_NAME") return "Bench PC";
    if (std::string_view(name) == "TAVO_DEBUG_LOG" || std::string_view(name) == "TAVO_DEBUG_SEND") return std::nullopt;
    return base(name);
  };
  options.default_port = 0;
  auto started = app::start_backend(std::move(services), std::move(options));
  if (!started) die("the backend did not start: " + started.error());
  std::shared_ptr<app::Backend> backend = started->backend;
  app::run_event_loop(backend, std::move(started->events));
  std::jthread watcher = app::start_clipboard_watcher(backend->clipboard_bridge());

  std::printf("clipboard: the backend and its watcher on a private Xvfb display, one device over TLS on 127.0.0.1, "
              "%u CPUs\n",
              std::thread::hardware_concurrency());
  {
    Phone phone(tmp, *backend);
    if (!test::wait_for([&] { return backend->state().connected.contains(phone.id()); }, 10s)) {
      die("the backend did not register the phone");
    }
    pc_to_phone(phone, o);
    phone_to_pc(phone, o);
    idle_cpu(o);
    bursts(phone, *backend, o);
    watcher.request_stop();
    watcher.join();
  }
  backend.reset();
  runtime_guard.reset();
  runtime.stop();
  for (auto& t : runtime_threads) t.join();
  desktop.stop();

  encode_4k(o);

  std::error_code ec;
  fs::remove_all(tmp, ec);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    const int value = std::atoi(argv[i + 1]);
    if (flag == "--copies") {
      o.copies = value;
    } else if (flag == "--idle-seconds") {
      o.idle_seconds = value;
    } else if (flag == "--encode-rounds") {
      o.encode_rounds = value;
    } else if (flag == "--burst-items") {
      o.burst_items = value;
    } else {
      die("unknown option " + flag);
    }
  }
  if (argc % 2 == 0) {
    die("usage: bench_clipboard [--copies N] [--idle-seconds S] [--encode-rounds R] [--burst-items N]");
  }
  if (o.copies < 1 || o.idle_seconds < 1 || o.encode_rounds < 1 || o.burst_items < 1) {
    die("every count must be at least 1");
  }

  if (std::getenv(kInSessionVar) == nullptr) {
    for (const char* tool : {"Xvfb", "xclip", "xauth", "dbus-daemon"}) {
      if (!on_path(tool)) {
        std::printf("clipboard: skipped: %s is not installed (scripts/install-deps.sh installs it)\n", tool);
        return 0;
      }
    }
    // Our own display and session bus: the user's clipboard stays untouched.
    die(tavo::bench::rerun_under(TAVO_SESSION_SCRIPT, {"--x"}, kInSessionVar, argc, argv));
  }
  return run(o);
}
