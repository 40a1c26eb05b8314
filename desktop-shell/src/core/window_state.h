#pragma once

// Where the main window was, how large, maximized or full screen: main-window-state.json, the
// in-memory store behind it, the debounced saver and the placement of a new main window.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/json_record.h"
#include "platform/path_utils.h"

namespace brinkmoor::shell {

inline constexpr wchar_t kWindowStateName[] = L"main-window-state.json";

struct WindowState {
  std::optional<int32_t> x;
  std::optional<int32_t> y;
  std::optional<uint32_t> width;
  std::optional<uint32_t> height;
  bool maximized = false;
  bool fullscreen = false;

  friend bool operator==(const WindowState&, const WindowState&) = default;
  static constexpr auto json_fields() {
    return std::tuple{json::field("x", &WindowState::x, json::kWriteNull),
                      json::field("y", &WindowState::y, json::kWriteNull),
                      json::field("width", &WindowState::width, json::kWriteNull),
                      json::field("height", &WindowState::height, json::kWriteNull),
                      json::field("maximized", &WindowState::maximized, json::kDefaulted),
                      json::field("fullscreen", &WindowState::fullscreen, json::kDefaulted)};
  }
};

bool is_valid_geometry(int32_t x, int32_t y, uint32_t width, uint32_t height);

// The main window as placement sees it: physical pixels, outer position, inner size. A query
// that fails answers none; a request that fails answers false.
class PlacementWindow {
 public:
  virtual ~PlacementWindow() = default;
  virtual std::optional<bool> is_minimized() = 0;
  virtual std::optional<bool> is_maximized() = 0;
  virtual std::optional<bool> is_fullscreen() = 0;
  virtual std::optional<std::pair<int32_t, int32_t>> outer_position() = 0;
  virtual std::optional<std::pair<uint32_t, uint32_t>> inner_size() = 0;
  virtual bool set_outer_position(int32_t x, int32_t y) = 0;
  virtual bool set_inner_size(uint32_t width, uint32_t height) = 0;
  virtual bool set_fullscreen() = 0;
  virtual bool maximize() = 0;
};

// A monitor's work area (without task bars), physical pixels.
struct WorkArea {
  int32_t x = 0;
  int32_t y = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  friend bool operator==(const WorkArea&, const WorkArea&) = default;
};
struct Monitors {
  std::optional<WorkArea> primary;
  std::vector<WorkArea> all;
};
// The system's monitors (EnumDisplayMonitors, GetMonitorInfoW); a failed query gives none.
Monitors query_monitors();

// Runs a task on the blocking pool.
using BlockingSpawner = std::function<void(std::function<void()>)>;
BlockingSpawner detached_thread_spawner();

class WindowStateStore {
 public:
  WindowStateStore(Path data_directory, WindowState loaded, BlockingSpawner spawn);

  [[nodiscard]] const Path& data_directory() const { return data_directory_; }
  [[nodiscard]] WindowState current() const;
  // Main thread only.
  void set_capture_enabled(bool enabled) { capture_enabled_ = enabled; }
  [[nodiscard]] bool capture_enabled() const { return capture_enabled_; }

 private:
  friend void capture_window_state(const std::shared_ptr<WindowStateStore>&, PlacementWindow&);
  friend void save_window_state(WindowStateStore&);
  friend void run_window_state_saver(const std::shared_ptr<WindowStateStore>&);

  Path data_directory_;
  BlockingSpawner spawn_;
  mutable std::mutex state_lock_;
  std::optional<std::chrono::steady_clock::time_point> save_deadline_;
  WindowState current_;
  std::mutex save_lock_;
  WindowState last_saved_;
  bool capture_enabled_ = false;
};

inline constexpr std::chrono::milliseconds kWindowStateSaveDelay{300};

// Never fails: an unreadable or invalid file gives the default state.
std::shared_ptr<WindowStateStore> load_window_state(const Path& data_directory,
                                                    BlockingSpawner spawn = detached_thread_spawner());
void capture_window_state(const std::shared_ptr<WindowStateStore>& store, PlacementWindow& window);
void save_window_state(WindowStateStore& store);
void apply_window_state(WindowStateStore& store, PlacementWindow& window, const Monitors& monitors);
void run_window_state_saver(const std::shared_ptr<WindowStateStore>& store);

}  // namespace brinkmoor::shell
