// Loading the identity with a desktop key protector: what the protector
// could not reach is told apart from what it could not open.
#include "platform/key_protector.hpp"

#include <utility>

namespace tavo::platform {
namespace {

// Remembers whether sealing a new identity's key failed: the core reports
// that as Corrupt, which it never is.
class SealWatch final : public KeyProtector {
 public:
  explicit SealWatch(DesktopKeyProtector& inner) : inner_(inner) {}

  std::optional<Bytes> protect(std::span<const std::uint8_t> plain) override {
    auto sealed = inner_.protect(plain);
    protect_failed_ = !sealed;
    return sealed;
  }
  std::optional<Bytes> unprotect(std::span<const std::uint8_t> sealed) override {
    return inner_.unprotect(sealed);
  }
  std::optional<std::string> key_location() const override { return inner_.key_location(); }

  bool protect_failed() const { return protect_failed_; }

 private:
  DesktopKeyProtector& inner_;
  bool protect_failed_ = false;
};

}  // namespace

Expected<DeviceIdentity, std::string> load_identity(const std::filesystem::path& data_dir,
                                                    std::string_view device_name,
                                                    DesktopKeyProtector& protector) {
  SealWatch watch(protector);
  auto identity = load_or_create_identity(data_dir, device_name, watch);
  if (identity) return std::move(*identity);
  if (identity.error().kind == IdentityError::Kind::Corrupt) {
    if (auto why = protector.last_unavailable()) return unexpected(kKeyUnavailablePrefix + *why);
    if (watch.protect_failed()) {
      return unexpected(std::string(kKeyUnavailablePrefix) + "the new key could not be sealed");
    }
  }
  return unexpected(identity.error().text());
}

}  // namespace tavo::platform
