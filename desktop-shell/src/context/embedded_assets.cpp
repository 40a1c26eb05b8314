/*
 * Finds the front-end file for a request path and unpacks it for serving. find_embedded_asset
 * resolves the path to a table entry, decompresses that entry's stream, takes the media type from
 * the entry's path and attaches the served policy to HTML. Entries are views onto the generated
 * data and cheap to copy, while a served asset owns its bytes.
 */
#include "desktop-shell/src/context/embedded_assets.h"

#include <algorithm>
#include <array>

#include <brotli/decode.h>

#include "desktop-shell/src/context/content_security_policy.h"
#include "desktop-shell/src/context/generated_data.h"

namespace brinkmoor::shell::context {

namespace {

// Filled on the first call and kept until the program ends, so spans and views taken from it stay
// valid.
const std::array<EmbeddedAssetEntry, generated::kAssetCount>& table() {
  static const auto entries = [] {
    std::array<EmbeddedAssetEntry, generated::kAssetCount> out{};
    for (size_t i = 0; i < out.size(); ++i) {
      const auto& asset = generated::assets[i];
      out[i] = {asset.path, asset.brotli, asset.plain_size};
    }
    return out;
  }();
  return entries;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Malformed or cut-off escapes pass through unchanged: "%41" becomes "A", but "%zz" and a final
// "%4" stay as they are. Decoding happens once, so "%2541" gives "%41".
std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      const int high = hex_value(text[i + 1]);
      const int low = hex_value(text[i + 2]);
      if (high >= 0 && low >= 0) {
        out.push_back(static_cast<char>(high * 16 + low));
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

std::optional<EmbeddedAssetEntry> exact(std::string_view path) {
  const auto& entries = table();
  const auto it = std::find_if(entries.begin(), entries.end(), [&](const auto& e) { return e.path == path; });
  if (it == entries.end()) return std::nullopt;
  return *it;
}

}  // namespace

std::span<const EmbeddedAssetEntry> embedded_asset_table() { return table(); }

std::optional<EmbeddedAssetEntry> resolve_embedded_asset(std::string_view request_path) {
  // The cut comes before decoding, so an encoded "%3F" or "%23" remains part of the path and does
  // not end it.
  request_path = request_path.substr(0, request_path.find_first_of("?#"));
  const std::string path = percent_decode(request_path);
  // If the table holds "/loading.html", the request "/loading" misses on the first candidate and
  // hits on the second. A path that matches nothing gets the index page, so none is returned only
  // when the table lacks "/index.html".
  for (const std::string& candidate : {path, path + ".html", path + "/index.html", std::string("/index.html")}) {
    if (auto entry = exact(candidate)) return entry;
  }
  return std::nullopt;
}

std::optional<EmbeddedAsset> find_embedded_asset(std::string_view request_path) {
  const auto entry = resolve_embedded_asset(request_path);
  if (!entry) return std::nullopt;
  auto bytes = decompress_brotli(entry->brotli, entry->plain_size);
  if (!bytes) return std::nullopt;
  // The type comes from the entry's path because the request may have no extension, as with
  // "/loading".
  EmbeddedAsset asset{std::move(*bytes), std::string(media_type_for_path(entry->path)), std::nullopt};
  if (asset.mime_type.starts_with("text/html")) asset.csp = served_content_security_policy(entry->path);
  return asset;
}

std::string_view media_type_for_path(std::string_view path) {
  // Only the last segment counts, so the dot in "/a.b/file" is not taken for an extension.
  const size_t slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return "application/octet-stream";
  std::string extension(name.substr(dot + 1));
  std::ranges::transform(extension, extension.begin(), [](char c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; });
  if (extension == "html") return "text/html; charset=utf-8";
  if (extension == "css") return "text/css; charset=utf-8";
  if (extension == "js") return "text/javascript; charset=utf-8";
  if (extension == "png") return "image/png";
  if (extension == "webp") return "image/webp";
  return "application/octet-stream";
}

std::expected<std::string, std::string> decompress_brotli(std::span<const std::uint8_t> stream, std::size_t plain_size) {
  std::string out(plain_size, '\0');
  // Goes in as the buffer's capacity and comes back as the number of bytes written. A stream
  // longer than plain_size therefore fails in the decoder, and a shorter one is caught by the size
  // comparison.
  size_t decoded = out.size();
  const auto result = BrotliDecoderDecompress(stream.size(), stream.data(), &decoded,
                                              reinterpret_cast<std::uint8_t*>(out.data()));
  if (result != BROTLI_DECODER_RESULT_SUCCESS) return std::unexpected(std::string("corrupt Brotli stream"));
  if (decoded != plain_size) return std::unexpected(std::string("Brotli stream has the wrong size"));
  return out;
}

std::span<const std::uint8_t> tray_icon_png() { return generated::tray_icon_png; }

}  // namespace brinkmoor::shell::context
