/*
 * Answers the shell's page commands and reads their arguments. invoke_shell_command takes the
 * Shell from the app's state, turns away names outside kShellCommands, and offers the call to one
 * command group after another until one claims it; what remains is handled here. True means that
 * the call was claimed, even if it was rejected, while false leaves the reply to the caller. The
 * argument readers give either a typed value or a finished rejection text, which invalid_args
 * words so that it names both the key and the command.
 */
#include "desktop-shell/src/shell_commands.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "desktop-shell/src/command_tasks.h"
#include "desktop-shell/src/core/window_commands.h"
#include "desktop-shell/src/diagnostic_commands.h"
#include "desktop-shell/src/download_commands.h"
#include "desktop-shell/src/notification_commands.h"
#include "desktop-shell/src/page_commands.h"
#include "desktop-shell/src/page_menu.h"
#include "desktop-shell/src/shell_services.h"
#include "desktop-shell/src/zoom_commands.h"
#include "desktop-shell/src/shell_state.h"
#include "desktop-shell/src/sidebar_commands.h"
#include "desktop-shell/src/shell_window.h"

namespace brinkmoor::shell {

namespace {

// Scalars are described with their value, arrays and objects by kind alone. dump() keeps a
// string's quotes and escapes, so abc is reported as string "abc".
std::string type_name(const fw::Json& v) {
  if (v.is_null()) return "null";
  if (v.is_boolean()) return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
  if (v.is_number_integer()) return "integer `" + v.dump() + "`";
  if (v.is_number_float()) return "floating point `" + v.dump() + "`";
  if (v.is_string()) return "string " + v.dump();
  if (v.is_array()) return "a sequence";
  return "a map";
}

std::string wrong_type(const fw::Json& v, std::string_view expected) {
  return "invalid type: " + type_name(v) + ", expected " + std::string(expected);
}

// Accepts only JSON integers that fit T, and never wraps or rounds. For uint16_t, 70000 exceeds
// 65535 and fails with "invalid value: integer `70000`, expected u16", while 3.0 is a float and
// fails as a wrong type.
template <typename T>
std::expected<T, std::string> integer_arg(const fw::Invocation& call, std::string_view key, const char* expected) {
  auto v = arg_value(call, key);
  if (!v) return std::unexpected(v.error());
  const auto fail = [&](std::string detail) { return std::unexpected(invalid_args(key, call.name, detail)); };
  // Must come before the signed branch: is_number_integer is also true for unsigned values, and
  // reading one above the int64_t maximum as int64_t would turn it negative.
  if (v->is_number_unsigned()) {
    const auto n = v->get<uint64_t>();
    if (n > static_cast<uint64_t>(std::numeric_limits<T>::max()))
      return fail("invalid value: integer `" + std::to_string(n) + "`, expected " + expected);
    return static_cast<T>(n);
  }
  if (v->is_number_integer()) {
    const auto n = v->get<int64_t>();
    // The upper bound is compared as unsigned, since the maximum of uint64_t does not fit int64_t.
    // The n > 0 test keeps a negative n from becoming a huge unsigned number. With int8_t, -129 is
    // below -128 and fails; with uint64_t, -1 is below 0 and fails.
    if (n < static_cast<int64_t>(std::numeric_limits<T>::min()) ||
        (n > 0 && static_cast<uint64_t>(n) > static_cast<uint64_t>(std::numeric_limits<T>::max())))
      return fail("invalid value: integer `" + std::to_string(n) + "`, expected " + expected);
    return static_cast<T>(n);
  }
  return fail(wrong_type(*v, expected));
}

}  // namespace

bool is_shell_command(std::string_view name) {
  // A command has to be listed in kShellCommands as well as handled, or invoke_shell_command
  // returns false before any group sees it.
  return std::find(kShellCommands.begin(), kShellCommands.end(), name) != kShellCommands.end();
}

std::string invalid_args(std::string_view key, std::string_view command, std::string_view detail) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command) + "`: " + std::string(detail);
}

namespace {

// An argument that repeats a key is refused as the JSON reader refuses a record that does.
std::optional<std::string> repeated_key_fault(const fw::Invocation& call, std::string_view key) {
  const auto repeated = call.repeated_keys.find(std::string(key));
  if (repeated == call.repeated_keys.end()) return std::nullopt;
  return invalid_args(key, call.name, "duplicate field `" + repeated->second + "`");
}

}  // namespace

// An explicit null counts as present and is returned as a value; the typed readers then reject it
// as a wrong type.
std::expected<fw::Json, std::string> arg_value(const fw::Invocation& call, std::string_view key) {
  // Checked before the lookup, so a repeated key is reported even though args may hold a usable
  // value.
  if (auto fault = repeated_key_fault(call, key)) return std::unexpected(*fault);
  const auto it = call.args.find(std::string(key));
  if (it == call.args.end())
    return std::unexpected(invalid_args(key, call.name, "command " + call.name + " missing required key " + std::string(key)));
  return *it;
}

std::expected<std::string, std::string> arg_string(const fw::Invocation& call, std::string_view key) {
  auto v = arg_value(call, key);
  if (!v) return std::unexpected(v.error());
  if (!v->is_string()) return std::unexpected(invalid_args(key, call.name, wrong_type(*v, "a string")));
  return v->get<std::string>();
}

std::expected<std::optional<std::string>, std::string> arg_optional_string(const fw::Invocation& call, std::string_view key) {
  // Does not go through arg_value, which would turn a missing key into an error. Here a missing
  // key and null both give an empty optional, while an empty string stays a present value.
  if (auto fault = repeated_key_fault(call, key)) return std::unexpected(*fault);
  const auto it = call.args.find(std::string(key));
  if (it == call.args.end() || it->is_null()) return std::optional<std::string>();
  if (!it->is_string()) return std::unexpected(invalid_args(key, call.name, wrong_type(*it, "a string")));
  return std::optional<std::string>(it->get<std::string>());
}

std::expected<bool, std::string> arg_bool(const fw::Invocation& call, std::string_view key) {
  auto v = arg_value(call, key);
  if (!v) return std::unexpected(v.error());
  if (!v->is_boolean()) return std::unexpected(invalid_args(key, call.name, wrong_type(*v, "a boolean")));
  return v->get<bool>();
}

std::expected<double, std::string> arg_number(const fw::Invocation& call, std::string_view key) {
  auto v = arg_value(call, key);
  if (!v) return std::unexpected(v.error());
  // Integers pass too, so 2 is read as 2.0.
  if (!v->is_number()) return std::unexpected(invalid_args(key, call.name, wrong_type(*v, "f64")));
  return v->get<double>();
}

std::expected<int8_t, std::string> arg_i8(const fw::Invocation& call, std::string_view key) {
  return integer_arg<int8_t>(call, key, "i8");
}
std::expected<uint16_t, std::string> arg_u16(const fw::Invocation& call, std::string_view key) {
  return integer_arg<uint16_t>(call, key, "u16");
}
std::expected<uint64_t, std::string> arg_u64(const fw::Invocation& call, std::string_view key) {
  return integer_arg<uint64_t>(call, key, "u64");
}

namespace {

bool invoke_window_command(fw::App& app, Shell& shell, fw::Invocation& call) {
  const std::string& name = call.name;
  // Needs only the shell's zoom record, so it is answered before the window lookup and works
  // without a window.
  if (name == "window_zoom_get") return reply_json_text(call, window_zoom_get(shell.zoom)), true;
  auto window = app.get_window(call.window_label);
  if (!window) return call.reply.reject("no window " + call.window_label), true;
  FwMainWindow control(*window);
  if (name == "window_close") return reply_null(call, window_close(control)), true;
  if (name == "window_minimize") {
    // Only the main window's minimize refreshes the visibility record; other windows are minimized
    // without touching it.
    const bool is_main = call.window_label == kMainLabel;
    auto visibility = shell.visibility;
    auto hooks = visibility_hooks(app);
    // The callback captures locals by reference, so it must not be kept beyond this call.
    return reply_null(call, window_minimize(control, [&] {
             if (is_main) refresh_window_visibility(visibility, hooks);
           })),
           true;
  }
  if (name == "window_start_dragging") return reply_null(call, window_start_dragging(control)), true;
  if (name == "window_toggle_maximize") return reply_value(call, window_toggle_maximize(control)), true;
  if (name == "window_chrome_state") return reply_json_text(call, window_chrome_state(control)), true;
  if (name == "window_visibility_get") return reply_json_text(call, window_visibility_get(*shell.visibility, control)), true;
  if (name == "window_set_theme") {
    auto theme = arg_string(call, "theme");
    if (!theme) return call.reply.reject(theme.error()), true;
    // The flag compares the view's label, not the window's: a child view inside the main window
    // passes false.
    return reply_null(call, window_set_theme(control, call.view_label == kMainLabel, shell.theme, *theme)), true;
  }
  return false;
}

}  // namespace

bool invoke_shell_command(fw::App& app, fw::Invocation& call) {
  Shell* shell = app.state<Shell>();
  if (!shell || !is_shell_command(call.name)) return false;
  // The first group to return true ends the chain, so a group that returns false must leave the
  // reply unanswered for the ones after it.
  if (invoke_download_command(app, *shell, call) || invoke_sidebar_command(app, *shell, call) ||
      invoke_page_command(app, *shell, call) ||
      invoke_zoom_command(app, *shell, call) || invoke_diagnostic_command(app, *shell, call) ||
      invoke_notification_command(app, *shell, call) || invoke_page_menu_command(app, *shell, call))
    return true;
  if (call.name == "retry") {
    retry(app, *shell);
    call.reply.resolve(nullptr);
    return true;
  }
  if (call.name == "shortcut_recording_set") {
    auto active = arg_bool(call, "active");
    if (!active) return call.reply.reject(active.error()), true;
    if (auto refused = ensure_main_window_command(call, *shell)) return call.reply.reject(*refused), true;
    call.reply.resolve(nullptr);
    return true;
  }
  // An unknown window_ name still comes back false if its window exists; without the window it is
  // rejected there.
  if (call.name.starts_with("window_")) return invoke_window_command(app, *shell, call);
  return false;
}

}  // namespace brinkmoor::shell
