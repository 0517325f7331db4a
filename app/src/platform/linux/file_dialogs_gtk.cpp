// File and folder choosers through GtkFileChooserNative, which shows the
// desktop portal's chooser where one is in use (sandboxed or when asked
// for) and GTK's own dialog otherwise. Everything GTK runs on the desktop
// thread; the answer comes through the dialog's "response" signal, so that
// thread keeps serving the tray and clipboard while a chooser is open.
#include "platform/file_dialogs.hpp"

#include <gtk/gtk.h>

#include <atomic>
#include <system_error>
#include <utility>

#include "platform/linux/gtk_display.hpp"

namespace tavo::platform {

namespace {

namespace fs = std::filesystem;

// How long the destructor waits for the desktop thread to close an open
// chooser. Past it the chooser still closes later, and `done` never runs.
constexpr std::chrono::milliseconds kCloseTimeout{5000};

enum class Kind { Files, Folder };

// `start`, or its nearest folder that still exists, or the home folder. A
// folder chooser needs a real folder to open in: in the recently-used
// view it offers it cannot pick anything.
fs::path first_folder(fs::path start) {
  std::error_code ec;
  for (; start.is_absolute(); start = start.parent_path()) {
    if (fs::is_directory(start, ec)) return start;
    if (start == start.parent_path()) break;
  }
  return g_get_home_dir();
}

// What the FileDialogs and the chooser's signal share. Queued work holds it
// through shared_ptr copies, so it outlives the FileDialogs when needed.
struct Choosers {
  DesktopThread* desktop = nullptr;
  std::atomic<bool> busy{false};

  // Desktop thread only.
  GtkFileChooserNative* open = nullptr;
  std::function<void(DialogResult)> done;  // the open chooser's
  Kind kind = Kind::Files;
  bool closed = false;  // the FileDialogs is gone: nothing more is shown

  // Ends the current request: busy() is false before `done` runs, so `done`
  // may open the next chooser.
  void finish(DialogResult result) {
    auto cb = std::move(done);
    done = nullptr;
    busy = false;
    if (cb) cb(std::move(result));
  }

  void forget_dialog() {
    if (open == nullptr) return;
    g_signal_handlers_disconnect_by_data(open, this);
    gtk_native_dialog_destroy(GTK_NATIVE_DIALOG(open));
    g_object_unref(open);
    open = nullptr;
  }

  void show(Kind k, const std::string& title, const fs::path& start,
            std::function<void(DialogResult)> cb) {
    done = std::move(cb);
    if (closed) {
      done = nullptr;
      busy = false;
      return;
    }
    if (!desktop->runs_default_context()) {
      finish({{}, "file choosers need the desktop thread that runs GTK"});
      return;
    }
    if (!open_gtk_display()) {
      finish({{}, "there is no display to show the chooser on"});
      return;
    }
    kind = k;
    const bool folder = k == Kind::Folder;
    open = gtk_file_chooser_native_new(
        title.c_str(), nullptr,
        folder ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN,
        folder ? "_Select" : "_Open", "_Cancel");
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(open);
    gtk_file_chooser_set_local_only(chooser, TRUE);
    gtk_file_chooser_set_select_multiple(chooser, folder ? FALSE : TRUE);
    if (folder) gtk_file_chooser_set_current_folder(chooser, first_folder(start).c_str());
    g_signal_connect(open, "response", G_CALLBACK(on_response), this);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(open));
  }

  static void on_response(GtkNativeDialog* dialog, gint response, gpointer data) {
    auto* self = static_cast<Choosers*>(data);
    DialogResult result;
    if (response == GTK_RESPONSE_ACCEPT) {
      // Filenames, not URIs or display names: the bytes the filesystem has.
      GSList* names = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
      for (GSList* n = names; n != nullptr; n = n->next) {
        auto* name = static_cast<char*>(n->data);
        if (name != nullptr) result.paths.emplace_back(std::string(name));
        g_free(name);
      }
      g_slist_free(names);
      if (self->kind == Kind::Folder && result.paths.size() > 1) result.paths.resize(1);
    }
    self->forget_dialog();
    self->finish(std::move(result));
  }
};

class GtkFileDialogs final : public FileDialogs {
 public:
  explicit GtkFileDialogs(DesktopThread& desktop) : desktop_(desktop), core_(std::make_shared<Choosers>()) {
    core_->desktop = &desktop;
  }

  ~GtkFileDialogs() override {
    auto core = core_;
    (void)desktop_.call(
        [core] {
          core->closed = true;
          core->forget_dialog();
          core->done = nullptr;
          core->busy = false;
        },
        kCloseTimeout);
  }

  void choose_files(std::string title, std::function<void(DialogResult)> done) override {
    request(Kind::Files, std::move(title), {}, std::move(done));
  }

  void choose_folder(std::string title, fs::path start, std::function<void(DialogResult)> done) override {
    request(Kind::Folder, std::move(title), std::move(start), std::move(done));
  }

  bool busy() const override { return core_->busy; }

 private:
  void request(Kind kind, std::string title, fs::path start, std::function<void(DialogResult)> done) {
    bool idle = false;
    if (!core_->busy.compare_exchange_strong(idle, true)) {
      // One chooser at a time: this request ends as if cancelled.
      auto shared = std::make_shared<std::function<void(DialogResult)>>(std::move(done));
      if (!desktop_.post([shared] { (*shared)(DialogResult{}); })) {
        (*shared)(DialogResult{{}, DesktopError{DesktopError::Kind::Stopped}.text()});
      }
      return;
    }
    auto shared = std::make_shared<std::function<void(DialogResult)>>(std::move(done));
    const bool posted = desktop_.post(
        [core = core_, kind, title = std::move(title), start = std::move(start), shared] {
          core->show(kind, title, start, std::move(*shared));
        });
    if (!posted) {
      core_->busy = false;
      (*shared)(DialogResult{{}, DesktopError{DesktopError::Kind::Stopped}.text()});
    }
  }

  DesktopThread& desktop_;
  std::shared_ptr<Choosers> core_;
};

}  // namespace

std::unique_ptr<FileDialogs> make_file_dialogs(DesktopThread& desktop) {
  return std::make_unique<GtkFileDialogs>(desktop);
}

}  // namespace tavo::platform
