/*
 * Answers an SSH askpass call by posting the prompt to a loopback HTTP callback and printing the
 * reply on stdout, where the SSH client reads it. The URL, bearer token and timeout come from the
 * environment and are checked before the request is sent. The reply counts only with status 200
 * and JSON that has ok true and a response; otherwise an error is returned and no answer is
 * printed.
 */
#include "launcher/ssh_askpass.h"

#include <chrono>
#include <limits>
#include <optional>

#include "launcher/commands.h"
#include "launcher/loopback_http.h"
#include "platform/environment.h"
#include "platform/json_record.h"
#include "platform/output.h"
#include "platform/text.h"

namespace brinkmoor::launcher {
namespace {

constexpr uint64_t kAskpassBodyLimit = 256 * 1024;
constexpr uint64_t kDefaultTimeoutMillis = 120'000;

struct AskpassResponse {
  bool ok = false;
  // Optional so that a missing answer can be told from an empty one, which is passed on as a valid
  // response.
  std::optional<std::string> response;
  static constexpr auto json_fields() {
    return std::tuple{json::field("ok", &AskpassResponse::ok), json::field("response", &AskpassResponse::response)};
  }
};

// A variable that is not valid Unicode counts as not set.
std::optional<std::string> unicode_env(const wchar_t* name) {
  const auto value = get_env(name);
  if (!value) return std::nullopt;
  // For the URL and the token this leads to the "is required" error; for the timeout it means the
  // default.
  auto text = narrow_strict(*value);
  if (!text) return std::nullopt;
  return std::move(*text);
}

// Unset or blank gives 120,000 ms. Zero or text that is not a number gives none, which the caller
// reports as an error.
std::optional<std::chrono::nanoseconds> askpass_timeout(const std::optional<std::string>& value) {
  const std::string_view text = value ? trim_ascii_whitespace(*value) : std::string_view();
  const auto millis = text.empty() ? std::optional<uint64_t>(kDefaultTimeoutMillis) : parse_unsigned(text, 10);
  if (!millis || *millis == 0) return std::nullopt;
  // With 64-bit nanoseconds the limit is 9,223,372,036,854 ms. A larger value would overflow in
  // the conversion below, so it becomes the longest duration instead.
  constexpr uint64_t kMaxMillis = static_cast<uint64_t>(std::chrono::nanoseconds::max().count() / 1'000'000);
  if (*millis > kMaxMillis) return std::chrono::nanoseconds::max();
  return std::chrono::milliseconds(*millis);
}

Result<void> fail(std::string message) { return std::unexpected(Error(std::move(message))); }

}  // namespace

Result<void> run_internal_command(std::span<const std::string> args) {
  if (args.empty() || args.front() != "ssh-askpass") return fail("usage: brinkmoor internal ssh-askpass [prompt...]");
  return run_ssh_askpass(args.subspan(1));
}

// The order of the checks decides which error is seen: an unset token is reported before a bad
// timeout, an empty token after it.
Result<void> run_ssh_askpass(std::span<const std::string> prompt_words) {
  const auto url = unicode_env(L"BRINKMOOR_SSH_ASKPASS_URL");
  if (!url) return fail("BRINKMOOR_SSH_ASKPASS_URL is required for ssh-askpass");
  const auto token = unicode_env(L"BRINKMOOR_SSH_ASKPASS_TOKEN");
  if (!token) return fail("BRINKMOOR_SSH_ASKPASS_TOKEN is required for ssh-askpass");
  const auto timeout = askpass_timeout(unicode_env(L"BRINKMOOR_SSH_ASKPASS_TIMEOUT_MS"));
  if (!timeout) return fail("BRINKMOOR_SSH_ASKPASS_TIMEOUT_MS must be a positive integer");
  // The words are rejoined with single spaces, so "Password" and "for" become "Password for".
  // Without words an empty prompt is sent.
  std::string prompt;
  for (size_t i = 0; i < prompt_words.size(); ++i) {
    if (i > 0) prompt += ' ';
    prompt += prompt_words[i];
  }
  if (token->empty()) return fail("BRINKMOOR_SSH_ASKPASS_TOKEN is missing or empty");
  // The token enters a request only after the URL was accepted, and the request goes to the
  // address this check returns.
  const auto endpoint = validate_askpass_url(*url);
  if (!endpoint) return fail(endpoint.error().to_string());

  const std::string body = json::dump_compact(json::Value{{"prompt", prompt}});
  LoopbackRequest request;
  // The span points into endpoint, which must therefore live until the request has been sent.
  request.addresses = std::span(&endpoint->socket_address, 1);
  request.host_header = endpoint->host_header;
  request.request_method = "POST";
  request.request_target = endpoint->request_target;
  request.bearer_token = *token;
  request.body = body;
  request.max_body_bytes = kAskpassBodyLimit;
  request.timeout = *timeout;
  const auto response = send_loopback_request(request);
  if (!response) return fail(response.error().to_string());
  // Exactly 200 is required, so other success codes such as 204 are errors too.
  if (response->status_code != 200) {
    return fail("ssh-askpass callback returned HTTP " + std::to_string(response->status_code));
  }
  const auto answer = json::read<AskpassResponse>(response->body);
  if (!answer) return fail("ssh-askpass callback returned invalid JSON");
  if (!answer->ok) return fail("ssh-askpass request was cancelled or rejected");
  if (!answer->response) return fail("ssh-askpass callback omitted response field");
  // The line feed ends the answer for the reader; an empty response prints just that.
  if (!write_stdout(*answer->response + "\n")) return std::unexpected(Error(PlatformError::last_error()));
  return {};
}

}  // namespace brinkmoor::launcher
