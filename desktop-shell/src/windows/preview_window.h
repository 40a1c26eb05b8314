#pragma once

// Preview windows for media of the Web service: the window limit and labels, the title rule
// and the rule for navigations inside a preview.

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop-shell/src/fw/app.h"
#include "platform/url.h"

namespace brinkmoor::shell {

inline constexpr size_t kMaxPreviewWindows = 12;
inline constexpr std::string_view kPreviewLabelPrefix = "preview-";

// Control characters removed, trimmed, at most 80 characters; none when empty, "." or "..".
std::optional<std::string> sanitize_display_text(std::string_view text);
// "{name} — Brinkmoor", or the locale's default preview title.
std::string preview_window_title(std::string_view url, std::string_view locale);

enum class PreviewNavigation { Stay, External, Refused };
PreviewNavigation classify_preview_url(std::string_view target, std::string_view own_url,
                                       const std::optional<std::string>& web_url);

// The label of the next preview window, or the refusal line when `open_labels` already holds
// the limit of preview windows. The counter moves only for an attempt that passes the limit.
struct PreviewSlot {
  std::optional<std::string> label;
  std::string refusal;
};
PreviewSlot next_preview_label(const std::vector<std::string>& open_labels, std::atomic<uint64_t>& counter);

// Opens `url` in a new preview window as the target of the request, or refuses it (the limit,
// or a window that cannot be built, each with its line on standard error).
void open_preview_window(fw::App& app, fw::PendingNewWindow& target, const std::string& url,
                         const fw::NewWindowRequest& request, const std::optional<std::string>& web_url,
                         std::string_view locale, std::optional<fw::Theme> theme);

// The main window's new-window handler: previews of the Web service's media, Web UI pages in
// the main window, other sites in the user's browser; everything else is refused.
void handle_main_new_window(fw::App& app, const std::string& url, const fw::NewWindowRequest& request,
                            fw::PendingNewWindow& target);

}  // namespace brinkmoor::shell
