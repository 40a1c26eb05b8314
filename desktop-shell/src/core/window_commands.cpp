/*
 * Carries out the main window's commands and keeps the state behind them: visibility, theme, zoom
 * and notification settings, each guarded by its own mutex. Visibility changes are recorded under
 * the lock with a rising revision and pushed to the page as a script after the lock is released,
 * while a generation number makes delayed checks give way to newer events. The save functions
 * write a setting only when it differs from the last one saved. The rest forwards to
 * MainWindowControl or builds the JSON answers.
 */
#include "desktop-shell/src/core/window_commands.h"

#include <cstdio>
#include <limits>
#include <thread>

#include "platform/json_record.h"
#include "platform/url.h"

namespace brinkmoor::shell {

namespace {

const char* boolean(bool value) { return value ? "true" : "false"; }

// Records `hidden` when it differs; the new revision to push, or none.
std::optional<uint64_t> record_hidden(VisibilityRecord& r, bool hidden, uint64_t generation) {
  // The caller must hold the visibility mutex. Raising the generation as well ends rechecks still
  // waiting on the old one. With hidden false, revision 4 and generation 7, recording true gives
  // revision 5 and generation 8 and returns 5; recording true again returns none.
  if (r.hidden == hidden) return std::nullopt;
  r.hidden = hidden;
  r.revision = saturating_increment(r.revision);
  r.generation = saturating_increment(generation);
  return r.revision;
}

}  // namespace

std::expected<WindowTheme, std::string> parse_window_theme(std::string_view text) {
  if (text == "system") return WindowTheme::System;
  if (text == "light") return WindowTheme::Light;
  if (text == "dark") return WindowTheme::Dark;
  return std::unexpected("Unsupported window theme: " + std::string(text));
}

// Stays at the maximum, since a counter that wrapped to 0 would look older than the values already
// handed out.
uint64_t saturating_increment(uint64_t value) {
  return value == std::numeric_limits<uint64_t>::max() ? value : value + 1;
}

// A failed query counts as visible and not minimized, so an error alone does not report the window
// as hidden.
bool window_hidden(MainWindowControl& window) {
  const bool visible = window.is_visible().value_or(true);
  const bool minimized = window.is_minimized().value_or(false);
  return !visible || minimized;
}

// The optional call does nothing on a page that has not defined the function. True with revision 5
// gives window.__brinkmoorSetWindowHidden?.(true, 5);
std::string window_hidden_script(bool hidden, uint64_t revision) {
  return std::string("window.__brinkmoorSetWindowHidden?.(") + boolean(hidden) + ", " + std::to_string(revision) + ");";
}

void push_window_hidden(const VisibilityHooks& hooks, uint64_t revision, bool hidden) {
  if (hooks.eval_in_main) hooks.eval_in_main(window_hidden_script(hidden, revision));
}

void set_shell_hidden(Visibility& visibility, const VisibilityHooks& hooks, bool hidden) {
  std::optional<uint64_t> pushed;
  {
    std::lock_guard lock(visibility.mutex);
    VisibilityRecord& r = visibility.value;
    // Raised even when the value stays the same, so that rechecks begun earlier cannot overrule
    // this explicit setting. A real change raises it again in record_hidden: 7 becomes 8, then 9.
    r.generation = saturating_increment(r.generation);
    pushed = record_hidden(r, hidden, r.generation);
  }
  // Runs outside the lock, so the hook can come back into these functions without deadlocking on
  // the mutex.
  if (pushed) push_window_hidden(hooks, *pushed, hidden);
}

void sync_window_hidden(Visibility& visibility, MainWindowControl& window, const VisibilityHooks& hooks) {
  // The window is queried before the lock is taken, so the mutex is not held during calls into the
  // window.
  const bool hidden = window_hidden(window);
  std::optional<uint64_t> pushed;
  {
    std::lock_guard lock(visibility.mutex);
    pushed = record_hidden(visibility.value, hidden, visibility.value.generation);
  }
  if (pushed) push_window_hidden(hooks, *pushed, hidden);
}

void sync_main_window_hidden(Visibility& visibility, const VisibilityHooks& hooks, uint64_t generation) {
  MainWindowControl* window = hooks.main_window ? hooks.main_window() : nullptr;
  if (window == nullptr) return;
  const bool hidden = window_hidden(*window);
  std::optional<uint64_t> pushed;
  {
    std::lock_guard lock(visibility.mutex);
    // A different generation means something newer was recorded after this check was requested, so
    // its result is dropped.
    if (visibility.value.generation == generation) pushed = record_hidden(visibility.value, hidden, generation);
  }
  if (pushed) push_window_hidden(hooks, *pushed, hidden);
}

void refresh_window_visibility(const std::shared_ptr<Visibility>& visibility, const VisibilityHooks& hooks) {
  uint64_t generation = 0;
  bool was_hidden = false;
  {
    std::lock_guard lock(visibility->mutex);
    // A new generation makes the pending checks of earlier refreshes stale.
    visibility->value.generation = saturating_increment(visibility->value.generation);
    generation = visibility->value.generation;
    was_hidden = visibility->value.hidden;
  }
  // Captures copies, including the shared_ptr, because both the posted task and the worker can
  // outlive this call. The result tells the worker whether the task could be posted.
  const auto post_sync = [visibility, hooks, generation] {
    return hooks.post_to_main([visibility, hooks, generation] { sync_main_window_hidden(*visibility, hooks, generation); });
  };
  (void)post_sync();
  // The rechecks look for a minimize that shows up late; when hidden is already recorded, the one
  // posted check is enough to notice the window coming back.
  if (was_hidden) return;
  // The system may report a minimize late (its animation): check twice more.
  hooks.spawn([visibility, hooks, generation, post_sync] {
    // The delays add up, as the second wait begins after the first check has been posted. They are
    // slept through on the spawned task, not on the caller's thread.
    for (auto delay : {hooks.first_recheck, hooks.second_recheck}) {
      std::this_thread::sleep_for(delay);
      if (hooks.shutting_down && hooks.shutting_down()) return;
      {
        std::lock_guard lock(visibility->mutex);
        // If this refresh got generation 8 and its first check recorded a hidden window, the
        // record is now at 9 and the worker ends here.
        if (visibility->value.hidden || visibility->value.generation != generation) return;
      }
      if (!post_sync()) return;
    }
  });
}

// Records a change without pushing a script, because the caller gets the new state and revision in
// the answer, such as {"hidden":true,"revision":5}.
std::string window_visibility_get(Visibility& visibility, MainWindowControl& window) {
  const bool hidden = window_hidden(window);
  uint64_t revision = 0;
  {
    std::lock_guard lock(visibility.mutex);
    (void)record_hidden(visibility.value, hidden, visibility.value.generation);
    revision = visibility.value.revision;
  }
  return std::string("{\"hidden\":") + boolean(hidden) + ",\"revision\":" + std::to_string(revision) + "}";
}

std::expected<void, std::string> window_close(MainWindowControl& window) { return window.close(); }

// The refresh runs only after a successful minimize; a failure is returned with the visibility
// record untouched.
std::expected<void, std::string> window_minimize(MainWindowControl& window, const std::function<void()>& refresh) {
  if (auto r = window.minimize(); !r) return r;
  if (refresh) refresh();
  return {};
}

std::expected<void, std::string> window_start_dragging(MainWindowControl& window) { return window.start_dragging(); }

// Returns the new state, true for maximized. When the state cannot be read, the window counts as
// not maximized and is maximized.
std::expected<bool, std::string> window_toggle_maximize(MainWindowControl& window) {
  if (window.is_maximized().value_or(false)) {
    if (auto r = window.unmaximize(); !r) return std::unexpected(r.error());
    return false;
  }
  if (auto r = window.maximize(); !r) return std::unexpected(r.error());
  return true;
}

std::string window_chrome_state(MainWindowControl& window) {
  return std::string("{\"maximized\":") + boolean(window.is_maximized().value_or(false)) +
         ",\"fullscreen\":" + boolean(window.is_fullscreen().value_or(false)) + "}";
}

std::expected<void, std::string> window_set_theme(MainWindowControl& window, bool is_main_view,
                                                  Locked<WindowTheme>& stored, std::string_view theme) {
  auto parsed = parse_window_theme(theme);
  if (!parsed) return std::unexpected(parsed.error());
  // Other views change their own window without touching the stored theme. The value is stored
  // before it is applied, so it stays even if set_theme then fails.
  if (is_main_view) {
    std::lock_guard lock(stored.mutex);
    stored.value = *parsed;
  }
  // System is passed as no value, the other two as themselves.
  return window.set_theme(*parsed == WindowTheme::System ? std::nullopt : std::optional(*parsed));
}

std::string window_zoom_get(const ZoomCell& zoom) {
  std::lock_guard lock(zoom.mutex);
  return serialize_zoom_state(zoom.value);
}

std::expected<std::string, std::string> change_zoom(ZoomCell& zoom, uint16_t percent,
                                                    const std::function<std::expected<void, std::string>(double)>& apply) {
  uint16_t current = 0;
  {
    std::lock_guard lock(zoom.mutex);
    current = zoom.value.percent;
  }
  if (percent != current) {
    // Runs without the lock, with the percentage as a factor: 125 becomes 1.25. A failure returns
    // before anything is recorded.
    if (auto r = apply(percent / 100.0); !r) return std::unexpected(r.error());
    std::lock_guard lock(zoom.mutex);
    // Checked again because another thread may have recorded the same percentage while apply ran;
    // the revision then must not rise twice for one change.
    if (zoom.value.percent != percent) {
      zoom.value.percent = percent;
      zoom.value.revision = saturating_increment(zoom.value.revision);
    }
  }
  return window_zoom_get(zoom);
}

void save_shell_zoom(const ZoomCell& zoom, SavedZoom& saved, const Path& data_directory) {
  // Held through the file write, so saves run one after another and each reads the percentage
  // current at its turn. The order is the save lock first, then the zoom lock, which is released
  // before the write.
  std::lock_guard save(saved.mutex);
  uint16_t percent = 0;
  {
    std::lock_guard lock(zoom.mutex);
    percent = zoom.value.percent;
  }
  if (saved.value == percent) return;
  if (auto r = save_zoom(data_directory, percent); !r) {
    std::fprintf(stderr, "Brinkmoor: could not save desktop shell zoom: %s\n", r.error().to_string().c_str());
    // Leaves saved.value as it was, so the next call tries to write again.
    return;
  }
  saved.value = percent;
}

void save_shell_notification_state(const NotificationCell& notifications, SavedNotifications& saved,
                                   const Path& data_directory) {
  std::lock_guard save(saved.mutex);
  // Both fields are copied under one lock, so the pair written is one that really existed
  // together.
  NotificationPair pair;
  {
    std::lock_guard lock(notifications.mutex);
    pair = {notifications.value.enabled, notifications.value.mode};
  }
  if (saved.value == pair) return;
  if (auto r = save_notification_record(data_directory, pair.enabled, pair.mode); !r) {
    std::fprintf(stderr, "Brinkmoor: could not save desktop shell notification state: %s\n",
                 r.error().to_string().c_str());
    return;
  }
  saved.value = pair;
}

void spawn_notification_state_save(const std::shared_ptr<NotificationCell>& notifications,
                                   const std::shared_ptr<SavedNotifications>& saved, const Path& data_directory,
                                   const BlockingSpawner& spawn) {
  // The copied shared pointers and path keep everything the task needs alive until it has run.
  spawn([notifications, saved, data_directory] { save_shell_notification_state(*notifications, *saved, data_directory); });
}

std::string_view web_status_text(WebStatusKind kind) {
  switch (kind) {
    case WebStatusKind::Starting:
      return "starting";
    case WebStatusKind::Reconnecting:
      return "reconnecting";
    case WebStatusKind::Error:
      return "error";
  }
  // Reached only by a value outside the enumeration.
  return "starting";
}

// The base is the login address without query, fragment and trailing slashes: one ending in
// "/app/?a=1" gives "/app". Text that does not parse keeps its query and loses only trailing
// slashes. The login address itself is returned unchanged.
WebLinks web_links_for(std::string_view login_url) {
  std::string base(login_url);
  if (auto url = parse_url(login_url)) {
    url->query.reset();
    url->fragment.reset();
    base = url->serialize();
  }
  while (base.ends_with('/')) base.pop_back();
  return {base, std::string(login_url)};
}

std::string serialize_web_links(const WebLinks& links) {
  json::Value v = json::Value::object();
  v["webUrl"] = links.web_url;
  v["webLoginUrl"] = links.web_login_url;
  return json::dump_compact(v);
}

std::string serialize_shell_state(const ShellStatePayload& p) {
  json::Value v = json::Value::object();
  v["vexalDesktopInstalled"] = p.vexal_desktop_installed;
  v["locale"] = p.locale;
  v["version"] = p.version;
  v["platform"] = p.platform;
  v["status"] = std::string(web_status_text(p.status));
  if (p.message) v["message"] = *p.message;
  // Always present, whereas the two addresses appear only when it is true and the message only
  // when there is one.
  v["webRunning"] = p.web.has_value();
  if (p.web) {
    v["webUrl"] = p.web->web_url;
    v["webLoginUrl"] = p.web->web_login_url;
  }
  return json::dump_compact(v);
}

}  // namespace brinkmoor::shell
