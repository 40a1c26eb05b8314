#pragma once

// What the command bodies share: blocking work awaited from an asynchronous task, and the
// replies built from a body's outcome.

#include <exception>
#include <expected>
#include <string>
#include <type_traits>

#include "desktop-shell/src/fw/app.h"

namespace brinkmoor::shell {

// Runs `work` on the app's blocking pool and waits for it. The error is the text of a task
// that did not complete (it threw, or its thread could not start); the work's own result,
// errors included, is the value.
template <typename F>
auto await_blocking(fw::App& app, F work) -> std::expected<std::invoke_result_t<F&>, std::string> {
  try {
    auto future = app.spawn_blocking(std::move(work));
    if constexpr (std::is_void_v<std::invoke_result_t<F&>>) {
      future.get();
      return {};
    } else {
      return future.get();
    }
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

// Answers with the JSON text a body serialized, or its failure.
inline void reply_json_text(const fw::Invocation& call, const std::expected<std::string, std::string>& text) {
  if (!text) return call.reply.reject(text.error());
  call.reply.resolve(fw::Json::parse(*text));
}

inline void reply_null(const fw::Invocation& call, const std::expected<void, std::string>& done) {
  if (!done) return call.reply.reject(done.error());
  call.reply.resolve(nullptr);
}

}  // namespace brinkmoor::shell
