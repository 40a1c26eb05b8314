#pragma once

// What command bodies share: blocking work awaited from an asynchronous task, and the replies
// built from a body's outcome.

#include <exception>
#include <expected>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "desktop-shell/src/fw/app.h"

namespace brinkmoor::shell::fw {

// Runs `work` on the app's blocking pool and waits for it; while it waits, the calling worker
// leaves its place in the pool to other tasks. The error is the text of a task that did not
// complete (it threw, or its thread could not start); the work's own result, errors included,
// is the value.
template <typename F>
auto await_blocking(App& app, F work) -> std::expected<std::invoke_result_t<F&>, std::string> {
  try {
    auto future = app.spawn_blocking(std::move(work));
    const TaskPool::Waiting waiting;
    if constexpr (std::is_void_v<std::invoke_result_t<F&>>) {
      future.get();
      return {};
    } else {
      return future.get();
    }
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  } catch (...) {
    return std::unexpected(std::string("the task ended with an unknown exception"));
  }
}

// The same for work whose result is itself an expected with a text error: that result, or
// `task_failed` followed by the text of a task that did not complete.
template <typename F>
auto await_blocking_result(App& app, std::string_view task_failed, F work) -> std::invoke_result_t<F&> {
  auto done = await_blocking(app, std::move(work));
  if (!done) return std::unexpected(std::string(task_failed) + done.error());
  return std::move(*done);
}

// Answers with the JSON text a body serialized, or its failure.
inline void reply_json_text(const Invocation& call, const std::expected<std::string, std::string>& text) {
  if (!text) return call.reply.reject(text.error());
  call.reply.resolve(Json::parse(*text));
}

inline void reply_null(const Invocation& call, const std::expected<void, std::string>& done) {
  if (!done) return call.reply.reject(done.error());
  call.reply.resolve(nullptr);
}

// Answers with a body's value as JSON, or its failure.
template <typename T>
void reply_value(const Invocation& call, const std::expected<T, std::string>& value) {
  if (!value) return call.reply.reject(value.error());
  call.reply.resolve(Json(*value));
}

}  // namespace brinkmoor::shell::fw
