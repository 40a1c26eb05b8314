/*
 * Forwards a view's or window's queries to the backend by label, and carries a page's new-window
 * request from its arrival to its one answer. App::on_new_window_request hands the opener's
 * handler a PendingNewWindow; open() answers the backend with a config and then registers the
 * window.
 */
#include "desktop-shell/src/fw/app.h"

namespace brinkmoor::shell::fw {

Result<ContentMetrics> Window::content_metrics() const { return app_->backend().content_metrics(label_); }
Result<void*> Window::native_handle() const { return app_->backend().native_window(label_); }
Result<HistoryState> WebView::history_state() const { return app_->backend().history_state(label_); }

Result<Window> PendingNewWindow::open(const WindowConfig& config) {
  if (opened_) return std::unexpected(std::string("the new-window request has been answered"));
  {
    std::lock_guard lock(app_->views_mutex_);
    if (app_->windows_.contains(config.label) || app_->view_handlers_.contains(config.label))
      return std::unexpected("a window with the label `" + config.label + "` already exists");
  }
  // Called with views_mutex_ released. On failure nothing has been registered and opened_ stays
  // false, so on_new_window_request still refuses the request.
  if (auto adopted = app_->backend().answer_new_window(pending_id_, &config); !adopted) return std::unexpected(adopted.error());
  opened_ = true;
  std::lock_guard lock(app_->views_mutex_);
  app_->windows_.insert(config.label);
  app_->view_handlers_[config.label] = config.handlers;
  app_->view_windows_[config.label] = config.label;
  return Window(*app_, config.label);
}

void App::on_new_window_request(const std::string& opener, const std::string& pending_id, const std::string& url,
                                const NewWindowRequest& request) {
  auto handlers = handlers_of(opener);
  PendingNewWindow target(*this, pending_id);
  if (handlers && handlers->open_window) handlers->open_window(url, request, target);
  else if (handlers && handlers->new_window) (void)handlers->new_window(url, {});
  // The target lives on this stack, so a handler has to call open() before it returns.
  if (!target.opened()) (void)backend_->answer_new_window(pending_id, nullptr);
}

}  // namespace brinkmoor::shell::fw
