// What the backend tests share: a Backend started for real in a temporary
// data folder (on a runtime of its own, with the desktop thread, the key
// protector and the toasts of the private test session), a clipboard that
// records what is written to it, a window that counts what it is asked, and
// the fake notification server's record of toasts.
#pragma once

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "backend/backend.hpp"
#include "harness.hpp"
#include "temp_dir.hpp"

namespace tavo::test {

using namespace std::chrono_literals;
using app::Backend;

// One desktop thread for the process, as the application has: toasts,
// the clipboard and GTK all live on it.
inline platform::DesktopThread& desktop() {
  static platform::DesktopThread thread;
  return thread;
}

// Polls `done` until it holds or `timeout` passes.
inline bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds timeout = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

class RecordingClipboard final : public platform::Clipboard {
 public:
  std::optional<std::string> read_text() override {
    std::lock_guard lock(mu_);
    return text_;
  }
  std::optional<platform::RgbaImage> read_image() override {
    std::lock_guard lock(mu_);
    return image_;
  }
  void write_text(std::string_view text) override {
    std::lock_guard lock(mu_);
    text_ = std::string(text);
    image_.reset();
    texts_.emplace_back(text);
    ++count_;
  }
  void write_image(platform::RgbaImage image) override {
    std::lock_guard lock(mu_);
    text_.reset();
    images_.push_back(image);
    image_ = std::move(image);
    ++count_;
  }
  std::uint64_t change_count() override {
    std::lock_guard lock(mu_);
    return count_;
  }
  bool has_secret_target() override { return false; }
  // Reads give back exactly what was written.
  std::string read_back_form(std::string_view text) const override { return std::string(text); }

  std::vector<std::string> texts() const {
    std::lock_guard lock(mu_);
    return texts_;
  }
  std::vector<platform::RgbaImage> images() const {
    std::lock_guard lock(mu_);
    return images_;
  }
  std::size_t image_writes() const {
    std::lock_guard lock(mu_);
    return images_.size();
  }

 private:
  mutable std::mutex mu_;
  std::optional<std::string> text_;             // guarded by mu_
  std::optional<platform::RgbaImage> image_;    // guarded by mu_
  std::vector<std::string> texts_;              // guarded by mu_: every write
  std::vector<platform::RgbaImage> images_;     // guarded by mu_: every write
  std::uint64_t count_ = 0;                     // guarded by mu_
};

class RecordingWindow final : public app::WindowContext {
 public:
  void request_redraw() override { ++redraws; }
  void show_window() override { ++shows; }
  std::atomic<int> redraws{0};
  std::atomic<int> shows{0};
};

// ---- Toasts recorded by platform_fake_notifications.py ------------------------

struct Toast {
  std::uint32_t id = 0;
  std::string app, summary, body;
  std::vector<std::string> actions;
};

// A call on the session bus on a connection of our own.
inline GVariant* bus_call(const char* method, GVariant* args, const char* reply_type) {
  GError* err = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
  if (bus == nullptr) {
    ADD_FAILURE() << "no session bus: " << (err ? err->message : "");
    g_clear_error(&err);
    return nullptr;
  }
  GVariant* v = g_dbus_connection_call_sync(bus, "org.freedesktop.Notifications", "/test", "com.velk.tavo.Test",
                                            method, args, G_VARIANT_TYPE(reply_type), G_DBUS_CALL_FLAGS_NONE,
                                            5000, nullptr, &err);
  if (err) ADD_FAILURE() << method << ": " << err->message;
  g_clear_error(&err);
  g_object_unref(bus);
  return v;
}

// Every toast the server was asked to show, oldest first.
inline std::vector<Toast> shown_toasts() {
  GVariant* v = bus_call("Shown", nullptr, "(a(ussssas))");
  std::vector<Toast> out;
  if (v == nullptr) return out;
  GVariantIter* it = nullptr;
  g_variant_get(v, "(a(ussssas))", &it);
  guint32 id = 0;
  const gchar *app, *summary, *body, *icon;
  GVariantIter* acts = nullptr;
  while (g_variant_iter_loop(it, "(u&s&s&s&sas)", &id, &app, &summary, &body, &icon, &acts)) {
    Toast t{id, app, summary, body, {}};
    const gchar* a = nullptr;
    while (g_variant_iter_loop(acts, "&s", &a)) t.actions.emplace_back(a);
    out.push_back(std::move(t));
  }
  g_variant_iter_free(it);
  g_variant_unref(v);
  return out;
}

// Presses a toast's button as the user would.
inline void press_toast(std::uint32_t id, const char* action) {
  GVariant* v = bus_call("Invoke", g_variant_new("(us)", id, action), "()");
  if (v != nullptr) g_variant_unref(v);
}

// Ends whatever owns the notification service's name (a server that never
// answers would otherwise hold the desktop thread at exit).
inline void stop_notification_server() {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (bus == nullptr) return;
  GVariant* v = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetConnectionUnixProcessID",
      g_variant_new("(s)", "org.freedesktop.Notifications"), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000,
      nullptr, nullptr);
  if (v != nullptr) {
    guint32 pid = 0;
    g_variant_get(v, "(u)", &pid);
    g_variant_unref(v);
    if (pid != 0) ::kill(static_cast<pid_t>(pid), SIGTERM);
  }
  g_object_unref(bus);
}

inline void flush_desktop() { EXPECT_TRUE(desktop().call([] {}, 10s)); }

// The toasts shown since construction (the server outlives each test).
class ToastLog {
 public:
  // Toasts are shown from the desktop thread in the order asked for: once it
  // has run an empty call, those of earlier tests are all on the server.
  ToastLog() : before_((flush_desktop(), shown_toasts().size())) {}
  std::vector<Toast> since() const {
    auto all = shown_toasts();
    all.erase(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(std::min(before_, all.size())));
    return all;
  }
  // Waits for a toast with this summary.
  std::optional<Toast> wait_for(const std::string& summary, std::chrono::milliseconds timeout = 10s) const {
    std::optional<Toast> found;
    wait_until(
        [&] {
          for (const Toast& t : since()) {
            if (t.summary == summary) found = t;
          }
          return found.has_value();
        },
        timeout);
    if (!found) ADD_FAILURE() << "no toast \"" << summary << "\"";
    return found;
  }
  // The summaries shown before the toast `marker`, which the caller raised
  // last: every toast before it has been handled by then.
  std::vector<std::string> summaries_before(Backend& backend, const std::string& marker) const {
    backend.notify(marker, "");
    std::vector<std::string> out;
    if (!wait_for(marker)) return out;
    for (const Toast& t : since()) {
      if (t.summary == marker) break;
      out.push_back(t.summary);
    }
    return out;
  }

 private:
  std::size_t before_;
};

// ---- A started backend -----------------------------------------------------------

inline ServerOptions backend_test_options() {
  ServerOptions o;
  o.handshake_timeout = 2000ms;
  o.ping_interval = 10'000ms;  // the phones here answer no pings
  o.idle_timeout = 30'000ms;
  o.bind_retry_delay = 20ms;
  o.close_delay = 50ms;
  return o;
}

struct BackendConfig {
  std::map<std::string, std::string> env;  // on top of TAVO_DATA_DIR, TAVO_DEVICE_NAME, HOME
  std::uint16_t default_port = 0;
  int bind_attempts = 12;
};

inline BackendConfig port_config(std::uint16_t default_port, int bind_attempts = 12) {
  BackendConfig c;
  c.default_port = default_port;
  c.bind_attempts = bind_attempts;
  return c;
}

inline BackendConfig env_config(std::map<std::string, std::string> env) {
  BackendConfig c;
  c.env = std::move(env);
  return c;
}

class TestBackend {
 public:
  explicit TestBackend(const std::filesystem::path& root, BackendConfig config = {}) : root_(root) {
    env_ = {{"TAVO_DATA_DIR", (root / "data").string()},
            {"TAVO_DEVICE_NAME", "Test PC"},
            {"HOME", (root / "home").string()}};
    for (auto& [k, v] : config.env) env_[k] = v;
    app::BackendServices services;
    services.runtime = runtime_.executor();
    services.desktop = &desktop();
    services.clipboard = clipboard;
    app::BackendOptions options;
    options.env = [env = env_](const char* name) -> std::optional<std::string> {
      auto it = env.find(name);
      if (it == env.end()) return std::nullopt;
      return it->second;
    };
    options.server = backend_test_options();
    options.server.bind_attempts = config.bind_attempts;
    options.default_port = config.default_port;
    options.trace = [this](std::string_view line) {
      std::lock_guard lock(trace_mu_);
      trace_.emplace_back(line);
    };
    auto started = app::start_backend(std::move(services), std::move(options));
    if (!started) {
      error = started.error();
      return;
    }
    backend = started->backend;
    backend->set_window_context(window);
    app::run_event_loop(backend, std::move(started->events));
  }

  ~TestBackend() {
    backend.reset();
    // The runtime stops with the connections' tasks before the folders go.
  }

  bool ok() const { return backend != nullptr; }
  std::uint16_t port() { return backend->server().local_port(); }
  std::filesystem::path data_dir() const { return root_ / "data"; }
  std::filesystem::path save_dir() const { return root_ / "home" / "Downloads" / "Tavo"; }

  std::vector<std::string> trace_lines() const {
    std::lock_guard lock(trace_mu_);
    return trace_;
  }

  // Polls the state until `pred` holds.
  bool wait_state(const std::function<bool(const app::AppState&)>& pred, std::chrono::milliseconds timeout = 10s) {
    return wait_until([&] { return backend->with_state(pred); }, timeout);
  }

  std::shared_ptr<RecordingClipboard> clipboard = std::make_shared<RecordingClipboard>();
  std::shared_ptr<RecordingWindow> window = std::make_shared<RecordingWindow>();
  std::shared_ptr<Backend> backend;
  std::string error;

 private:
  std::filesystem::path root_;
  std::map<std::string, std::string> env_;
  mutable std::mutex trace_mu_;
  std::vector<std::string> trace_;  // guarded by trace_mu_
  // Last, so it stops first: no task of the runtime outlives the members.
  Runtime runtime_{2};
};

}  // namespace tavo::test
