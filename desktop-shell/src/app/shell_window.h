#pragma once

// The main window and the operations that decide what it shows. All run on the main thread.

#include <optional>
#include <string>

#include "desktop-shell/src/app/shell_state.h"
#include "desktop-shell/src/fw/app.h"

namespace brinkmoor::shell {

inline constexpr const char* kMainLabel = "main";

// The fixed settings of the main window on a built-in page.
fw::WindowConfig main_window_config(fw::App& app, Shell& shell, const std::string& page_path);

fw::Result<fw::Window> build_desktop_window(fw::App& app, const std::string& page_path);
void focus_desktop_window(fw::App& app, bool show);
void navigate_desktop_window(fw::App& app, const std::string& url);
void show_loading_page(fw::App& app, const WebStatus& status);
void wake_web_service_watcher(fw::App& app, bool reset_page);
void apply_web_status(fw::App& app, const WebStatusUpdate& update);
void retry(fw::App& app, Shell& shell);
void show_onboarding_page(fw::App& app);
void show_onboarding_window(fw::App& app);
void show_desktop_window(fw::App& app, const std::optional<std::string>& route);
void set_shell_hidden(fw::App& app, bool hidden);

// The launch surface chosen on the launch chooser.
enum class Surface { NativeShell, VexalDesktop };
// The main-thread half of choose_surface: Vexal Desktop puts the shell in the tray, the shell
// surface starts the Web service; nothing once shutting down or off the launch chooser.
void apply_surface_choice(fw::App& app, Surface surface);
// The handler installed for every window; acts only for "main" (a close hides it).
void handle_main_window_event(fw::App& app, const std::string& label, fw::WindowEvent& event);

bool decide_main_navigation(fw::App& app, const std::string& url);
void handle_main_page_load(fw::App& app, fw::WebView& view, const std::string& url, fw::PageLoadEvent event);
fw::PermissionDecision decide_main_permission_request(fw::App& app, fw::WebView& view, const std::string& kind);

// The command guards: success, or the message the command answers with.
std::optional<std::string> ensure_main_window_command(const fw::Invocation& call, Shell& shell);
std::expected<std::string, std::string> ensure_download_origin(const fw::Invocation& call, Shell& shell);

}  // namespace brinkmoor::shell
