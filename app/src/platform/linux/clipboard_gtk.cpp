// The clipboard through GTK 3 on the X display. Everything GTK is touched
// on the desktop thread, which runs GLib's default context: GTK dispatches
// the display's events there, the owner's answers to our requests among
// them. Reads are asynchronous GTK requests whose answers the caller waits
// for with a deadline; the callback still comes later (GTK gives up on a
// silent owner by itself), so a request never outlives its state.
#include <gtk/gtk.h>

#include <atomic>
#include <climits>
#include <mutex>
#include <utility>

#include "platform/clipboard.hpp"
#include "platform/linux/gtk_display.hpp"
#include "tavo/utf8.hpp"

namespace tavo::platform {

namespace {

// Password managers mark what they copy with this target; such content is
// neither read nor sent.
constexpr char kSecretTarget[] = "x-kde-passwordManagerHint";
// The image formats the application's decoder reads, best first.
constexpr char kPngTarget[] = "image/png";
constexpr char kJpegTarget[] = "image/jpeg";
// Requests still waiting for an owner that does not answer. Past this,
// reads fail at once instead of piling up more requests.
constexpr int kMaxPendingRequests = 4;
// How long make_clipboard waits for GTK to open the display.
constexpr std::chrono::milliseconds kInitTimeout{10'000};

// What the service and its GTK callbacks share. The callbacks run on the
// desktop thread; the service's members on any thread.
struct Shared {
  std::atomic<std::uint64_t> changes{0};  // owner changes seen
  std::atomic<int> pending{0};            // requests GTK has not answered yet
  std::mutex mu;
  std::function<void()> listener;        // guarded by mu
  std::optional<std::uint64_t> stuck_at;  // guarded by mu: `changes` when a read ran out of time
};

// The targets the clipboard's owner offers, as far as they matter here.
struct Targets {
  bool secret = false;
  bool png = false;
  bool jpeg = false;
};

// One GTK request in flight: owned by the request until its callback runs.
template <class T>
struct Request {
  std::shared_ptr<Shared> shared;
  Reply<T> reply;

  static void answer(gpointer data, T value) {
    std::unique_ptr<Request> self(static_cast<Request*>(data));
    self->shared->pending.fetch_sub(1);
    self->reply(std::move(value));
  }
};

void on_owner_change(GtkClipboard*, GdkEvent*, gpointer data) {
  Shared& shared = **static_cast<std::shared_ptr<Shared>*>(data);
  shared.changes.fetch_add(1);
  std::function<void()> listener;
  {
    std::lock_guard lock(shared.mu);
    listener = shared.listener;
  }
  if (listener) listener();
}

Targets targets_of(GdkAtom* atoms, gint count) {
  Targets t;
  for (gint i = 0; i < count; ++i) {
    gchar* name = gdk_atom_name(atoms[i]);
    if (name == nullptr) continue;
    const std::string_view n(name);
    t.secret = t.secret || n == kSecretTarget;
    t.png = t.png || n == kPngTarget;
    t.jpeg = t.jpeg || n == kJpegTarget;
    g_free(name);
  }
  return t;
}

// What GTK gives back for text it was given. gtk_clipboard_set_text keeps
// the text up to its first NUL byte; the text then passes through two line
// break conversions, to CR LF and back to LF. In both, the character right
// after a CR is copied as it stands, so a run of CRs does not come back as
// a run of LFs ("\r\r\r" reads back as "\n\n\r\n"; clipboard_service_test
// holds the cases as GTK 3 on X11 shows them).
std::string to_crlf(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n') out += '\r';
    if (text[i] == '\r') {
      out += '\r';
      ++i;
      if (i == text.size() || text[i] != '\n') out += '\n';
      if (i == text.size()) break;
    }
    out += text[i];
  }
  return out;
}

std::string to_lf(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      out += '\n';
      ++i;
      if (i == text.size()) break;
      if (text[i] == '\n') continue;
    }
    out += text[i];
  }
  return out;
}

std::string gtk_read_back_form(std::string_view text) { return to_lf(to_crlf(text.substr(0, text.find('\0')))); }

// `rgba` as a pixbuf that owns a copy of the pixels, or null when the
// dimensions do not fit GdkPixbuf's int-sized fields or the bytes are short.
GdkPixbuf* pixbuf_from(RgbaImage image) {
  constexpr std::uint64_t kMaxRowBytes = INT_MAX;
  const std::uint64_t row = std::uint64_t{image.width} * 4;
  if (image.width == 0 || image.height == 0 || row > kMaxRowBytes || image.height > INT_MAX) return nullptr;
  if (image.rgba.size() / row < image.height) return nullptr;
  auto* pixels = new Bytes(std::move(image.rgba));
  GBytes* bytes = g_bytes_new_with_free_func(pixels->data(), row * image.height,
                                             [](gpointer p) { delete static_cast<Bytes*>(p); }, pixels);
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(image.width),
                                                static_cast<int>(image.height), static_cast<int>(row));
  g_bytes_unref(bytes);
  return pixbuf;
}

// The display's clipboard, set up once per process on the desktop thread;
// null without a display.
GtkClipboard* open_clipboard() {
  static GtkClipboard* const clipboard = []() -> GtkClipboard* {
    if (!open_gtk_display()) return nullptr;
    GtkClipboard* c = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
    // The first request builds GTK's hidden selection window and its style:
    // do it now, so that the first real read is not the slow one.
    gtk_clipboard_request_targets(c, [](GtkClipboard*, GdkAtom*, gint, gpointer) {}, nullptr);
    return c;
  }();
  return clipboard;
}

class GtkClipboardService final : public Clipboard {
 public:
  GtkClipboardService(DesktopThread& desktop, ClipboardOptions options, GtkClipboard* clipboard)
      : desktop_(desktop), options_(std::move(options)), clipboard_(clipboard) {
    if (clipboard_ == nullptr) return;
    auto handler = desktop_.call(
        [c = clipboard_, shared = shared_] {
          return g_signal_connect_data(
              c, "owner-change", G_CALLBACK(on_owner_change), new std::shared_ptr<Shared>(shared),
              [](gpointer p, GClosure*) { delete static_cast<std::shared_ptr<Shared>*>(p); }, GConnectFlags{});
        },
        kInitTimeout);
    if (handler) handler_ = *handler;
  }

  ~GtkClipboardService() override {
    if (clipboard_ == nullptr || handler_ == 0) return;
    // GTK's clipboard lives as long as the display; only our handler goes.
    (void)desktop_.post([clipboard = clipboard_, handler = handler_] {
      g_signal_handler_disconnect(clipboard, handler);
    });
  }

  std::optional<std::string> read_text() override {
    auto text = ask<std::optional<std::string>>([](GtkClipboard* c, gpointer request) {
      gtk_clipboard_request_text(
          c,
          [](GtkClipboard*, const gchar* t, gpointer data) {
            Request<std::optional<std::string>>::answer(data, t ? std::optional<std::string>(t) : std::nullopt);
          },
          request);
    });
    if (!text || !*text || !is_valid_utf8(**text)) return std::nullopt;
    return std::move(**text);
  }

  std::optional<RgbaImage> read_image() override {
    if (!options_.decode_image) return std::nullopt;
    std::optional<Targets> targets = read_targets();
    if (!targets || targets->secret || (!targets->png && !targets->jpeg)) return std::nullopt;
    auto bytes = read_contents(targets->png ? kPngTarget : kJpegTarget);
    if (!bytes) return std::nullopt;
    return options_.decode_image(*bytes);
  }

  void write_text(std::string_view text) override {
    if (clipboard_ == nullptr || text.size() > INT_MAX) return;
    on_desktop([c = clipboard_, t = std::string(text)] {
      gtk_clipboard_set_text(c, t.data(), static_cast<gint>(t.size()));
      // Cleared on every change of owner: offered again for each write.
      gtk_clipboard_set_can_store(c, nullptr, 0);
    });
  }

  void write_image(RgbaImage image) override {
    if (clipboard_ == nullptr) return;
    on_desktop([c = clipboard_, image = std::move(image)]() mutable {
      GdkPixbuf* pixbuf = pixbuf_from(std::move(image));
      if (pixbuf == nullptr) return;
      // GTK offers it in every format GdkPixbuf writes, PNG first.
      gtk_clipboard_set_image(c, pixbuf);
      g_object_unref(pixbuf);
      gtk_clipboard_set_can_store(c, nullptr, 0);
    });
  }

  std::string read_back_form(std::string_view text) const override { return gtk_read_back_form(text); }

  std::uint64_t change_count() override { return shared_->changes.load(); }

  bool has_secret_target() override {
    std::optional<Targets> targets = read_targets();
    // An owner that does not say what it holds may hold a secret.
    return !targets || targets->secret;
  }

  void set_change_listener(std::function<void()> listener) override {
    std::lock_guard lock(shared_->mu);
    shared_->listener = std::move(listener);
  }

  void store() override {
    if (clipboard_ == nullptr) return;
    (void)desktop_.call([c = clipboard_] { gtk_clipboard_store(c); }, options_.store_timeout);
  }

 private:
  // Starts a request on the desktop thread with `start(clipboard, request)`,
  // whose GTK callback answers through Request<T>::answer, and waits up to
  // the read deadline. Nothing when there is no display, when a read ran
  // out of time since the last change of owner, when too many requests are
  // still waiting, or on this deadline.
  template <class T, class Start>
  std::optional<T> ask(Start start) {
    if (clipboard_ == nullptr) return std::nullopt;
    const std::uint64_t change = shared_->changes.load();
    {
      std::lock_guard lock(shared_->mu);
      if (shared_->stuck_at == change) return std::nullopt;
    }
    if (shared_->pending.load() >= kMaxPendingRequests) return std::nullopt;
    auto answer = desktop_.call_async<T>(
        [c = clipboard_, shared = shared_, start](Reply<T> reply) {
          shared->pending.fetch_add(1);
          start(c, new Request<T>{shared, std::move(reply)});
        },
        options_.read_timeout);
    if (answer) return std::move(*answer);
    if (answer.error().kind == DesktopError::Kind::Timeout) {
      std::lock_guard lock(shared_->mu);
      shared_->stuck_at = change;
    }
    return std::nullopt;
  }

  std::optional<Targets> read_targets() {
    return ask<Targets>([](GtkClipboard* c, gpointer request) {
      gtk_clipboard_request_targets(
          c,
          [](GtkClipboard*, GdkAtom* atoms, gint count, gpointer data) {
            Request<Targets>::answer(data, targets_of(atoms, count));
          },
          request);
    });
  }

  // Runs `fn` now when called on the desktop thread, else queues it there.
  template <class F>
  void on_desktop(F fn) {
    if (desktop_.on_thread()) {
      fn();
    } else {
      (void)desktop_.post(std::move(fn));
    }
  }

  std::optional<Bytes> read_contents(const char* target) {
    auto bytes = ask<std::optional<Bytes>>([target](GtkClipboard* c, gpointer request) {
      gtk_clipboard_request_contents(
          c, gdk_atom_intern_static_string(target),
          [](GtkClipboard*, GtkSelectionData* data, gpointer req) {
            std::optional<Bytes> out;
            const gint length = gtk_selection_data_get_length(data);
            if (length > 0) {
              const guchar* p = gtk_selection_data_get_data(data);
              out.emplace(p, p + length);
            }
            Request<std::optional<Bytes>>::answer(req, std::move(out));
          },
          request);
    });
    if (!bytes) return std::nullopt;
    return std::move(*bytes);
  }

  DesktopThread& desktop_;
  const ClipboardOptions options_;
  GtkClipboard* const clipboard_;  // null without a display; used on the desktop thread only
  const std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
  gulong handler_ = 0;  // the owner-change handler; set by the constructor
};

}  // namespace

std::shared_ptr<Clipboard> make_clipboard(DesktopThread& desktop, ClipboardOptions options) {
  GtkClipboard* clipboard = nullptr;
  if (desktop.runs_default_context()) {
    auto opened = desktop.call([] { return open_clipboard(); }, kInitTimeout);
    if (opened) clipboard = *opened;
  }
  return std::make_shared<GtkClipboardService>(desktop, std::move(options), clipboard);
}

}  // namespace tavo::platform
