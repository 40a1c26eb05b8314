#pragma once

// The shell's services on the framework: the main window as the window commands and placement
// see it, the hooks of the visibility record, the tray's actions, activations and the quit.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "desktop-shell/src/core/instance.h"
#include "desktop-shell/src/core/window_commands.h"
#include "desktop-shell/src/core/window_state.h"
#include "desktop-shell/src/fw/app.h"
#include "desktop-shell/src/windows/tray_actions.h"

namespace brinkmoor::shell {

struct Shell;

// The Shell the app manages; it is managed before the app runs, so every operation finds it.
Shell& shell_of(fw::App& app);

// A framework window as the window commands use it.
class FwMainWindow final : public MainWindowControl {
 public:
  explicit FwMainWindow(fw::Window window) : window_(std::move(window)) {}
  std::expected<void, std::string> close() override { return window_.close(); }
  std::expected<void, std::string> minimize() override { return window_.minimize(); }
  std::expected<void, std::string> start_dragging() override { return window_.start_dragging(); }
  std::expected<bool, std::string> is_maximized() override { return window_.is_maximized(); }
  std::expected<void, std::string> maximize() override { return window_.maximize(); }
  std::expected<void, std::string> unmaximize() override { return window_.unmaximize(); }
  std::expected<bool, std::string> is_fullscreen() override { return window_.is_fullscreen(); }
  std::expected<bool, std::string> is_visible() override { return window_.is_visible(); }
  std::expected<bool, std::string> is_minimized() override { return window_.is_minimized(); }
  std::expected<void, std::string> set_theme(std::optional<WindowTheme> theme) override {
    if (!theme) return window_.set_theme(std::nullopt);
    return window_.set_theme(*theme == WindowTheme::Dark ? fw::Theme::Dark : fw::Theme::Light);
  }

 private:
  fw::Window window_;
};

// A framework window as placement sees it.
class FwPlacementWindow final : public PlacementWindow {
 public:
  explicit FwPlacementWindow(fw::Window window) : window_(std::move(window)) {}
  std::optional<bool> is_minimized() override { return value(window_.is_minimized()); }
  std::optional<bool> is_maximized() override { return value(window_.is_maximized()); }
  std::optional<bool> is_fullscreen() override { return value(window_.is_fullscreen()); }
  std::optional<std::pair<int32_t, int32_t>> outer_position() override {
    auto at = window_.outer_position();
    if (!at) return std::nullopt;
    return std::pair{at->x, at->y};
  }
  std::optional<std::pair<uint32_t, uint32_t>> inner_size() override {
    auto size = window_.inner_size();
    if (!size) return std::nullopt;
    return std::pair{size->width, size->height};
  }
  bool set_outer_position(int32_t x, int32_t y) override { return window_.set_outer_position({x, y}).has_value(); }
  bool set_inner_size(uint32_t width, uint32_t height) override { return window_.set_inner_size({width, height}).has_value(); }
  bool set_fullscreen() override { return window_.set_fullscreen(true).has_value(); }
  bool maximize() override { return window_.maximize().has_value(); }

 private:
  static std::optional<bool> value(const fw::Result<bool>& r) { return r ? std::optional<bool>(*r) : std::nullopt; }
  fw::Window window_;
};

// How the visibility record reaches the app's main window and main thread.
VisibilityHooks visibility_hooks(fw::App& app);

// Placement of the main window: applied when it is built, captured on its moves.
void capture_main_window_state(fw::App& app);

// The activation a later start handed over, on the main thread.
void apply_activation(fw::App& app, const ActivationAction& action);

// The blocking pool as a spawner.
BlockingSpawner blocking_spawner(fw::App& app);

}  // namespace brinkmoor::shell
