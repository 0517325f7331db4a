/*
 * Resolves the data folder, device name and save folder by falling through sources in order: an
 * environment override for the first two, then the platform's answer, then a fallback, so each
 * call yields a value.
 */
#include "settings/paths.hpp"

#include "platform/known_folders.hpp"
#include "tavo/utf8.hpp"

namespace tavo::app {
namespace {

// A variable that overrides a resolved value: set, not empty, valid UTF-8.
std::optional<std::string> override_from(const EnvLookup& env, const char* name) {
  std::optional<std::string> value = env(name);
  if (!value || value->empty() || !is_valid_utf8(*value)) return std::nullopt;
  return value;
}

std::filesystem::path app_folder_in(const std::optional<std::filesystem::path>& folder) {
  return (folder ? *folder : std::filesystem::path(".")) / kAppFolderName;
}

}  // namespace

std::filesystem::path resolve_data_dir(const EnvLookup& env) {
  // The override is the folder itself, with nothing appended: /srv/x stays /srv/x, whereas /srv/x
  // from the platform would become /srv/x/Tavo.
  if (auto dir = override_from(env, "TAVO_DATA_DIR")) return *dir;
  return app_folder_in(platform::local_app_data_folder(env));
}

std::string resolve_device_name(const EnvLookup& env) {
  if (auto name = override_from(env, "TAVO_DEVICE_NAME")) return *name;
  if (auto name = platform::computer_name()) return *name;
  return platform::fallback_device_name();
}

std::filesystem::path default_save_dir(const EnvLookup& env) {
  return app_folder_in(platform::downloads_folder(env));
}

}  // namespace tavo::app
