// Arbitrary received clipboard bodies: accept must never crash, must apply
// only what it can vouch for, and must not apply the same body twice.
//
// Input layout: byte 0 picks the type (bits 0-1: mime, bit 2: encoding),
// byte 1 bit 0 asks for the true digest of the content (otherwise the digest
// is the next 64 bytes as text), the rest is the content.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <variant>

#include "tavo/clipboard.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  static constexpr std::string_view kMimes[] = {"text/plain", "image/png", "image/jpeg",
                                                "image/gif"};
  const std::uint8_t selector = data[0];
  const bool true_digest = (data[1] & 1) != 0;
  std::string_view rest(reinterpret_cast<const char*>(data + 2), size - 2);

  tavo::ClipboardBody body;
  body.event_id = "00000000-0000-4000-8000-000000000000";
  body.origin = "peer";
  body.seq = 1;
  body.mime = std::string(kMimes[selector & 3]);
  body.encoding = (selector & 4) != 0 ? "base64" : "utf8";
  if (true_digest) {
    body.content = std::string(rest);
    if (body.encoding == "base64") {
      const auto decoded = tavo::base64_decode(body.content);
      body.sha256 = decoded ? tavo::to_hex(tavo::sha256(*decoded)) : "";
    } else {
      body.sha256 = tavo::to_hex(tavo::sha256(body.content));
    }
  } else {
    const std::size_t n = rest.size() < 64 ? rest.size() : 64;
    body.sha256 = std::string(rest.substr(0, n));
    body.content = std::string(rest.substr(n));
  }

  tavo::ClipboardSync sync("own", 1);
  const auto item = sync.accept(body);
  if (!item) return 0;

  if (const auto* text = std::get_if<tavo::ClipboardText>(&*item)) {
    if (body.mime != "text/plain" || body.encoding != "utf8") std::abort();
    if (text->text != body.content || text->text.size() > tavo::MAX_CLIPBOARD_TEXT) std::abort();
    if (tavo::to_hex(tavo::sha256(text->text)) != body.sha256) std::abort();
    if (sync.build_text(text->text)) std::abort();  // received content is not echoed
  } else {
    const auto& image = std::get<tavo::ClipboardImage>(*item);
    if (image.mime != body.mime || (image.mime != "image/png" && image.mime != "image/jpeg"))
      std::abort();
    if (image.bytes.size() > tavo::MAX_CLIPBOARD_IMAGE) std::abort();
    if (tavo::base64_encode(image.bytes) != body.content) std::abort();
    if (tavo::to_hex(tavo::sha256(image.bytes)) != body.sha256) std::abort();
    if (sync.build_image(image.bytes, image.mime)) std::abort();
  }
  if (sync.accept(body)) std::abort();  // the same event id again
  return 0;
}
