// Window geometry, full screen and theme: the framework's calls and what a backend without
// them answers.

#include "desktop-shell/src/fw/app.h"
#include "desktop-shell/src/fw/backend.h"

namespace brinkmoor::shell::fw {

namespace {
// Returning std::unexpected<std::string> lets one helper serve every Result<T> below, whatever its
// value type. For example, "full screen" gives "full screen is not available for this window".
std::unexpected<std::string> unavailable(const char* what) { return std::unexpected(std::string(what) + " is not available for this window"); }
}  // namespace

// These defaults ignore the label and the value, and change nothing: a caller learns only from the
// returned error that its request had no effect.
Result<PhysicalPosition> Backend::window_position(const std::string&) { return unavailable("the window position"); }
Result<PhysicalSize> Backend::window_inner_size(const std::string&) { return unavailable("the window size"); }
Result<void> Backend::set_window_position(const std::string&, PhysicalPosition) { return unavailable("the window position"); }
Result<void> Backend::set_window_inner_size(const std::string&, PhysicalSize) { return unavailable("the window size"); }
Result<void> Backend::set_fullscreen(const std::string&, bool) { return unavailable("full screen"); }
Result<void> Backend::set_window_theme(const std::string&, std::optional<Theme>) { return unavailable("the window theme"); }

// The window calls pass on label_ and return the backend's result unchanged, so the error texts
// above reach the caller as they stand.
Result<PhysicalPosition> Window::outer_position() const { return app_->backend().window_position(label_); }
Result<PhysicalSize> Window::inner_size() const { return app_->backend().window_inner_size(label_); }
Result<void> Window::set_outer_position(PhysicalPosition position) const {
  return app_->backend().set_window_position(label_, position);
}
Result<void> Window::set_inner_size(PhysicalSize size) const { return app_->backend().set_window_inner_size(label_, size); }
Result<void> Window::set_fullscreen(bool fullscreen) const { return app_->backend().set_fullscreen(label_, fullscreen); }
// An empty theme is handed on as empty, meaning that the window follows the system.
Result<void> Window::set_theme(std::optional<Theme> theme) const { return app_->backend().set_window_theme(label_, theme); }

}  // namespace brinkmoor::shell::fw
