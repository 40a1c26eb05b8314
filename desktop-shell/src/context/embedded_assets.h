#pragma once

// The front-end files compressed into the program: lookup by path with the ".html" and
// "/index.html" fallbacks, decompressed afresh on every request, with media type and, for HTML
// pages, the content security policy they are served with.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace brinkmoor::shell::context {

struct EmbeddedAsset {
  std::string bytes;                // the plain file
  std::string mime_type;
  std::optional<std::string> csp;   // HTML pages only
};

struct EmbeddedAssetEntry {
  std::string_view path;                // root-relative, such as "/loading.html"
  std::span<const std::uint8_t> brotli; // the compressed stream
  std::size_t plain_size;
};

// The nine entries in table order.
std::span<const EmbeddedAssetEntry> embedded_asset_table();

// The entry a request path names: the path itself (percent-decoded; query and fragment play no
// part), then with ".html", then with "/index.html" appended, last "/index.html" itself.
std::optional<EmbeddedAssetEntry> resolve_embedded_asset(std::string_view request_path);

// Serves a request path: the plain bytes, the media type and, for HTML, the served policy.
std::optional<EmbeddedAsset> find_embedded_asset(std::string_view request_path);

// The media type for a path's extension ("application/octet-stream" for an unknown one).
std::string_view media_type_for_path(std::string_view path);

// Decompresses a Brotli stream whose plain size is known.
std::expected<std::string, std::string> decompress_brotli(std::span<const std::uint8_t> stream, std::size_t plain_size);

// The tray icon, a 32 x 32 RGBA PNG carried beside the asset table.
std::span<const std::uint8_t> tray_icon_png();

}  // namespace brinkmoor::shell::context
