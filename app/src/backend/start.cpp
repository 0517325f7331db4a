// Start-up: from the data directory to a listening Server and the Backend.
#include <chrono>
#include <utility>

#include "backend/backend.hpp"
#include "clipboard/watcher.hpp"
#include "platform/key_protector.hpp"
#include "platform/local_platform.hpp"
#include "tavo/durable_file.hpp"
#include "tavo/identity.hpp"
#include "tavo/utf8.hpp"
#include "tavo/version.hpp"

namespace tavo::app {

namespace {

constexpr char kTrustFileName[] = "trusted.json";

std::uint64_t unix_ms_now() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

LocalDevice local_device(const DeviceIdentity& identity, const std::string& name) {
  LocalDevice local;
  local.device_id = identity.device_id;
  local.name = name;
  local.app_version = kAppVersion;
  local.capabilities = {"clipboard.text", "clipboard.image", "file.receive"};
  local.platform = platform::kPlatformName;
  return local;
}

// TAVO_DEBUG_SEND when it is set to valid text.
std::optional<std::string> debug_send_paths(const EnvLookup& env) {
  std::optional<std::string> value = env("TAVO_DEBUG_SEND");
  if (value && !is_valid_utf8(*value)) return std::nullopt;
  return value;
}

}  // namespace

Expected<StartedBackend, std::string> start_backend(BackendServices services, BackendOptions options) {
  const EnvLookup& env = options.env;
  Backend::Parts parts;
  parts.runtime = services.runtime;
  parts.desktop = services.desktop;
  parts.clipboard = std::move(services.clipboard);
  if (!parts.clipboard) {
    platform::ClipboardOptions clipboard_options;
    clipboard_options.decode_image = decode_clipboard_pixels;
    parts.clipboard = platform::make_clipboard(*services.desktop, std::move(clipboard_options));
  }
  parts.image_echo_window = options.image_echo_window;
  parts.notifier = services.notifier ? std::move(services.notifier)
                                     : std::shared_ptr<platform::Notifier>(platform::make_notifier(*services.desktop));
  parts.data_dir = resolve_data_dir(env);
  parts.device_name = resolve_device_name(env);

  // The identity lives in the data folder: a folder that cannot be made
  // (a file in its way) is the identity's file problem.
  if (auto made = create_folders(parts.data_dir, kPrivateFolderMode); !made) {
    return unexpected(IdentityError{IdentityError::Kind::Io, made.error().message()}.text());
  }
  // Before anything reads or writes the folder: one process per data folder.
  auto lock = lock_data_dir(parts.data_dir);
  if (!lock) return unexpected(lock.error());
  parts.data_lock.emplace(std::move(*lock));

  std::unique_ptr<platform::DesktopKeyProtector> protector =
      services.key_protector ? std::move(services.key_protector)
                             : platform::make_key_protector(*services.desktop, parts.data_dir);
  // A key store that cannot be reached fails the start, and never makes a
  // new identity over the stored one.
  auto identity = platform::load_identity(parts.data_dir, parts.device_name, *protector);
  if (!identity) return unexpected(identity.error());
  parts.device_id = identity->device_id;

  // Files that could not be read are kept aside (by the stores) and told of.
  parts.trust = load_trust_store(parts.data_dir / kTrustFileName);
  if (parts.trust->found_damaged()) parts.start_notices.emplace_back(kTrustDamagedNotice);
  LoadedSettings loaded = load_settings_file(parts.data_dir, default_settings(env));
  parts.settings = std::move(loaded.settings);
  parts.settings_damaged = loaded.damaged;
  if (loaded.damaged) parts.start_notices.emplace_back(kSettingsDamagedNotice);
  create_save_dir(parts.settings.save_dir);

  auto created = Server::create(parts.runtime, *identity, local_device(*identity, parts.device_name), parts.trust,
                                parts.settings.save_dir, options.server);
  if (!created) return unexpected(created.error());
  parts.server = created->server;

  const std::uint16_t wanted = parts.settings.listen_port.value_or(0) != 0 ? *parts.settings.listen_port
                                                                            : options.default_port;
  auto bound = parts.server->start(wanted);
  if (!bound) return unexpected(bound.error());

  parts.sync = std::make_shared<ClipboardSync>(parts.device_id, unix_ms_now());
  parts.listening_port = *bound;
  parts.debug_log = env("TAVO_DEBUG_LOG").has_value();
  parts.debug_send = debug_send_paths(env);
  parts.trace = std::move(options.trace);

  const std::vector<std::string> notices = parts.start_notices;
  auto backend = std::make_shared<Backend>(std::move(parts));
  for (const std::string& notice : notices) backend->notify(notice, "");
  // Later starts ask for the same port, so paired devices find this PC where
  // they last saw it.
  if (backend->settings_.record_bound_port(*bound)) backend->after_settings_change();
  return StartedBackend{std::move(backend), std::move(created->events)};
}

}  // namespace tavo::app
