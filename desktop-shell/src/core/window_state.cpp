/*
 * Tracks the main window's placement, saves it to disk after a quiet period and puts a new window
 * back in place. A capture changes current_ and moves save_deadline_ under state_lock_; a single
 * waiting saver sleeps until that deadline has passed, then writes a snapshot if it differs from
 * last_saved_. save_lock_ is taken before state_lock_, so code holding state_lock_ must not start
 * a save. Captures do nothing until capturing is enabled on the store.
 */
#include "desktop-shell/src/core/window_state.h"

#include <windows.h>

#include <cstdio>
#include <limits>
#include <thread>

#include "desktop-shell/src/core/record_file.h"
#include "platform/state_files.h"

namespace brinkmoor::shell {

namespace {

// The sum is made in 64 bits because 32 bits could overflow, then capped: 2147483000 + 1000 gives
// 2147483647.
int64_t edge(int32_t origin, uint32_t extent) {
  const int64_t sum = static_cast<int64_t>(origin) + extent;
  return std::min<int64_t>(sum, std::numeric_limits<int32_t>::max());
}

// Touching edges do not count: beside an area at x 0 with width 1920, a window at x 1920 is
// outside, while one at x 1919 still shares a column.
bool overlaps(const WorkArea& area, int32_t x, int32_t y, uint32_t width, uint32_t height) {
  return x < edge(area.x, area.width) && static_cast<int64_t>(x) + width > area.x && y < edge(area.y, area.height) &&
         static_cast<int64_t>(y) + height > area.y;
}

BOOL CALLBACK collect_monitor(HMONITOR monitor, HDC, LPRECT, LPARAM data) {
  MONITORINFO info{};
  info.cbSize = sizeof info;
  if (::GetMonitorInfoW(monitor, &info)) {
    const RECT& r = info.rcWork;
    reinterpret_cast<std::vector<WorkArea>*>(data)->push_back(
        {r.left, r.top, static_cast<uint32_t>(r.right - r.left), static_cast<uint32_t>(r.bottom - r.top)});
  }
  // TRUE keeps the enumeration going, so a monitor whose query failed is skipped and the rest are
  // still collected.
  return TRUE;
}

}  // namespace

// Both ends of each range are included: 400 by 320 passes, 399 by 320 does not. The same test
// guards captured geometry and geometry loaded from the file.
bool is_valid_geometry(int32_t x, int32_t y, uint32_t width, uint32_t height) {
  return width >= 400 && width <= 20000 && height >= 320 && height <= 20000 && x >= -100000 && x <= 100000 &&
         y >= -100000 && y <= 100000;
}

Monitors query_monitors() {
  Monitors monitors;
  if (HMONITOR primary = ::MonitorFromPoint(POINT{0, 0}, MONITOR_DEFAULTTOPRIMARY)) {
    MONITORINFO info{};
    info.cbSize = sizeof info;
    if (::GetMonitorInfoW(primary, &info) && (info.dwFlags & MONITORINFOF_PRIMARY) != 0) {
      const RECT& r = info.rcWork;
      monitors.primary =
          WorkArea{r.left, r.top, static_cast<uint32_t>(r.right - r.left), static_cast<uint32_t>(r.bottom - r.top)};
    }
  }
  if (!::EnumDisplayMonitors(nullptr, nullptr, collect_monitor, reinterpret_cast<LPARAM>(&monitors.all))) {
    // A failed enumeration may have added some monitors already; the partial list is dropped.
    monitors.all.clear();
  }
  return monitors;
}

BlockingSpawner detached_thread_spawner() {
  // Nobody joins the thread, so a task must own what it uses, as the saver does by holding the
  // shared_ptr.
  return [](std::function<void()> task) { std::thread(std::move(task)).detach(); };
}

WindowStateStore::WindowStateStore(Path data_directory, WindowState loaded, BlockingSpawner spawn)
    : data_directory_(std::move(data_directory)), spawn_(std::move(spawn)), current_(loaded), last_saved_(loaded) {}

WindowState WindowStateStore::current() const {
  std::lock_guard lock(state_lock_);
  return current_;
}

std::shared_ptr<WindowStateStore> load_window_state(const Path& data_directory, BlockingSpawner spawn) {
  WindowState state;
  if (auto text = read_bounded_file(data_directory / kWindowStateName, {.max_bytes = 1 << 20})) {
    if (auto parsed = json::read<WindowState>(*text)) state = *parsed;
  }
  return std::make_shared<WindowStateStore>(data_directory, state, std::move(spawn));
}

void capture_window_state(const std::shared_ptr<WindowStateStore>& store, PlacementWindow& window) {
  if (!store->capture_enabled_) return;
  const auto minimized = window.is_minimized();
  // A minimized window or a failed query leaves the stored placement as it was.
  if (!minimized || *minimized) return;
  const auto fullscreen = window.is_fullscreen();
  const auto maximized = window.is_maximized();
  if (!fullscreen || !maximized) return;
  WindowState candidate;
  if (!*fullscreen && !*maximized) {
    const auto position = window.outer_position();
    const auto size = window.inner_size();
    if (!position || !size || !is_valid_geometry(position->first, position->second, size->first, size->second)) return;
    candidate = {position->first, position->second, size->first, size->second, false, false};
  } else {
    // Only the flags change here. A window stored as 1200 by 800 and then maximized keeps 1200 by
    // 800 as its normal size.
    candidate = store->current();
    candidate.maximized = *maximized;
    candidate.fullscreen = *fullscreen;
  }
  bool start_saver = false;
  {
    std::lock_guard lock(store->state_lock_);
    if (candidate == store->current_) return;
    store->current_ = candidate;
    // A deadline that is already set means a saver is waiting, so a further change only postpones
    // it: changes at 0 ms and 200 ms lead to one write at about 500 ms.
    start_saver = !store->save_deadline_;
    store->save_deadline_ = std::chrono::steady_clock::now() + kWindowStateSaveDelay;
  }
  // Started outside the lock, because the saver takes state_lock_ itself and a spawner running the
  // task at once would deadlock.
  if (start_saver) store->spawn_([store] { run_window_state_saver(store); });
}

void run_window_state_saver(const std::shared_ptr<WindowStateStore>& store) {
  for (;;) {
    std::chrono::steady_clock::duration left{};
    {
      std::lock_guard lock(store->state_lock_);
      if (!store->save_deadline_) return;
      const auto now = std::chrono::steady_clock::now();
      if (*store->save_deadline_ <= now) {
        // Cleared under the lock that captures use, so a change arriving after this point starts a
        // new saver and is not lost.
        store->save_deadline_.reset();
        left = {};
      } else {
        left = *store->save_deadline_ - now;
      }
    }
    if (left == std::chrono::steady_clock::duration{}) {
      save_window_state(*store);
      return;
    }
    // Sleeps without the lock, then looks again, since captures may have moved the deadline
    // meanwhile.
    std::this_thread::sleep_for(left);
  }
}

void save_window_state(WindowStateStore& store) {
  std::lock_guard save(store.save_lock_);
  // The snapshot is taken while save_lock_ is held, so a save that had to wait writes the newest
  // state, not an older one.
  const WindowState copy = store.current();
  if (copy == store.last_saved_) return;
  if (auto r = write_record_file(store.data_directory_, kWindowStateName, json::write_compact(copy)); !r) {
    std::fprintf(stderr, "Brinkmoor: could not save main window state: %s\n", r.error().error.to_string().c_str());
    // last_saved_ stays unchanged after a failure, so the next save does not take this state for
    // written.
    return;
  }
  store.last_saved_ = copy;
}

void apply_window_state(WindowStateStore& store, PlacementWindow& window, const Monitors& monitors) {
  const WindowState state = store.current();
  if (state.x && state.y && state.width && state.height &&
      is_valid_geometry(*state.x, *state.y, *state.width, *state.height)) {
    std::vector<WorkArea> candidates;
    // The primary monitor goes first because the first candidate is the fallback position for a
    // window that overlaps no work area.
    if (monitors.primary) candidates.push_back(*monitors.primary);
    candidates.insert(candidates.end(), monitors.all.begin(), monitors.all.end());
    if (!candidates.empty()) {
      bool visible = false;
      for (const auto& area : candidates) visible = visible || overlaps(area, *state.x, *state.y, *state.width, *state.height);
      if (visible) (void)window.set_outer_position(*state.x, *state.y);
      else (void)window.set_outer_position(candidates.front().x, candidates.front().y);
    }
    (void)window.set_inner_size(*state.width, *state.height);
  }
  // Full screen wins when both flags are set. It comes after position and size, so those are
  // applied to the normal window.
  if (state.fullscreen) (void)window.set_fullscreen();
  else if (state.maximized) (void)window.maximize();
}

}  // namespace brinkmoor::shell
