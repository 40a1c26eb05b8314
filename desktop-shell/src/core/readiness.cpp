/*
 * Decides whether the Web service can be used and publishes the shell's own ready record. One
 * probe reads the service's record, then checks the login URL, both process identities and a
 * loopback connection, and gives the verified record or a message. The watcher loop repeats that
 * probe, runs the launcher on each wake and posts changes of state. The on-demand wait probes
 * first and launches only when that fails. The shell's record is deleted only while the file still
 * describes this process.
 */
#include "desktop-shell/src/core/readiness.h"

#include <windows.h>

#include <thread>

#include "desktop-shell/src/core/loopback.h"
#include "desktop-shell/src/core/navigation.h"
#include "desktop-shell/src/core/record_file.h"
#include "platform/process_identity.h"
#include "platform/state_files.h"
#include "platform/text.h"
#include "platform/wait.h"
#include "product_version.h"

namespace brinkmoor::shell {

namespace {

using namespace std::chrono_literals;

constexpr std::array<uint16_t, 8> kIpv6Loopback = {0, 0, 0, 0, 0, 0, 0, 1};

// A restarted service differs in a process id or start time, so the watcher notices the change
// even when both probes succeeded.
bool same_record(const VerifiedWebRecord& a, const VerifiedWebRecord& b) {
  return a.pid == b.pid && a.web_pid == b.web_pid && a.started_at_micros == b.started_at_micros &&
         a.login_url_text == b.login_url_text;
}

}  // namespace

bool is_loopback_login_url(const Url& url) {
  if (url.scheme != "http" || !url.host) return false;
  const UrlHost& host = *url.host;
  const bool loopback = (host.kind == UrlHost::Kind::Domain && host.text == "localhost") ||
                        (host.kind == UrlHost::Kind::Ipv4 && host.ipv4 == 0x7F000001) ||
                        (host.kind == UrlHost::Kind::Ipv6 && host.ipv6 == kIpv6Loopback);
  // Port 0 is refused, while a missing port passes and is probed as 80.
  if (!loopback || (url.port && *url.port == 0) || !url.username.empty() || !url.password.empty()) return false;
  if (url.path_string() != "/" || url.fragment || !url.query) return false;
  const auto pairs = parse_form_pairs(*url.query);
  return pairs.size() == 1 && !pairs[0].second.empty();
}

std::expected<VerifiedWebRecord, std::string> read_web_readiness(const Path& data_directory) {
  auto text = read_bounded_file(data_directory / kWebReadyName, {.max_bytes = 16u << 20});
  if (!text) return std::unexpected(std::string("Waiting for the Web service readiness record."));
  auto record = json::read<WebRecord>(*text);
  if (!record) return std::unexpected(std::string("Cannot read the Web service readiness record."));
  if (record->pid == 0 || record->web_pid == 0 || record->started_at_micros == 0) {
    return std::unexpected(std::string("The Web service readiness record has no process identity."));
  }
  auto url = parse_url(record->loginUrl);
  if (!url || !is_loopback_login_url(*url)) {
    return std::unexpected(std::string(
        "The Web service did not provide a loopback login URL. Check its listen address in diagnostics."));
  }
  // The start time is matched along with the pid, because Windows reuses pids and the number alone
  // could belong to an unrelated process.
  if (!match_process_stamp(record->pid, record->started_at_micros)) {
    return std::unexpected(std::string("The Web service has stopped."));
  }
  // The record holds no start time for the web process, so it is tied to the service by its
  // parent, which must be the pid just verified.
  auto server = capture_process_stamp(record->web_pid);
  if (!server || server->parent_pid != record->pid) return std::unexpected(std::string("The Web service has stopped."));
  const uint16_t port = url->port.value_or(80);
  const UrlHost& host = *url->host;
  bool reached = false;
  // An address literal is tried in its own family only. The name localhost may resolve to either,
  // so IPv4 is tried first and IPv6 if that fails.
  if (host.kind != UrlHost::Kind::Ipv6) reached = connect_loopback(false, port, 200ms).has_value();
  if (!reached && host.kind != UrlHost::Kind::Ipv4) reached = connect_loopback(true, port, 200ms).has_value();
  if (!reached) return std::unexpected(std::string("The Web service is not accepting loopback connections."));
  // `host` refers into `url`, so the move must stay after its last use.
  return VerifiedWebRecord{record->loginUrl, std::move(*url), record->pid, record->started_at_micros, record->web_pid};
}

// Two optionals hold the state. `current` set means Ready was posted; `deadline` set means a
// timeout is still to be reported. With neither set, an error has been posted and probing goes on
// quietly.
void wait_for_web_service(LauncherLink& link, WakeChannel::Receiver wake,
                          const std::function<void(const WebStatusUpdate&)>& post, const WatcherTimings& timings) {
  using Update = WebStatusUpdate;
  // Nothing is launched or probed before the first wake; a closed channel ends the watcher here.
  if (!wake.recv()) return;
  std::optional<VerifiedWebRecord> current;
  std::optional<std::chrono::steady_clock::time_point> deadline;
  bool woken = true;
  for (;;) {
    if (link.shutting_down.load()) return;
    if (woken) {
      // Forgetting the record makes the next good probe post Ready again, even if the service did
      // not change.
      current.reset();
      if (auto r = run_launcher(link, {L"web", L"--background"})) {
        deadline = std::chrono::steady_clock::now() + timings.ready_deadline;
      } else {
        post(Update{Update::Kind::Error, r.error()});
        // With no deadline, a failed launch is not followed by a timeout message. The probe below
        // still runs and can post Ready if a service is already up.
        deadline.reset();
      }
    }
    auto probe = read_web_readiness(link.data_directory);
    if (!current) {
      if (probe) {
        current = *probe;
        post(Update{Update::Kind::Ready, probe->login_url_text});
      } else if (deadline && std::chrono::steady_clock::now() >= *deadline) {
        post(Update{Update::Kind::Error, "Web service readiness timed out. " + probe.error()});
        // Clearing the deadline reports the timeout once; a service that comes up later is still
        // found.
        deadline.reset();
      }
    } else if (!probe || !same_record(*probe, *current)) {
      // A changed record is not adopted at once: the next pass probes again and posts Ready. The
      // launcher is not run here, only on a wake.
      current.reset();
      deadline = std::chrono::steady_clock::now() + timings.ready_deadline;
      post(Update{Update::Kind::Reconnecting, {}});
    }
    // The receive doubles as the sleep, 8 s when ready and 600 ms otherwise by default. A timeout
    // leads to a plain probe, an item to a relaunch.
    auto [status, message] = wake.recv_for(current ? timings.ready_interval : timings.waiting_interval);
    if (status == WakeChannel::Status::Closed) return;
    woken = status == WakeChannel::Status::Item;
    if (link.shutting_down.load()) return;
  }
}

std::expected<VerifiedWebRecord, std::string> ensure_web_service_ready(LauncherLink& link,
                                                                       const WatcherTimings& timings) {
  auto probe = read_web_readiness(link.data_directory);
  if (probe) return probe;
  if (auto r = run_launcher(link, {L"web", L"--background"}); !r) return std::unexpected(r.error());
  std::optional<std::string> failure;
  poll_until(timings.waiting_interval, std::chrono::steady_clock::now() + timings.ready_deadline, [&] {
    // Each try overwrites `probe`, so the timeout text ends with the reason of the last one. A
    // success wins over a shutdown seen in the same try.
    probe = read_web_readiness(link.data_directory);
    if (probe) return true;
    if (link.shutting_down.load()) {
      failure = std::string(kShuttingDown);
      return true;
    }
    return false;
  });
  if (probe) return probe;
  if (failure) return std::unexpected(*failure);
  return std::unexpected("Web service readiness timed out. " + probe.error());
}

void ShellReady::retract_shell_ready() {
  if (retracted_) return;
  retracted_ = true;
  auto text = read_bounded_file(path_, {.max_bytes = 1 << 20});
  if (!text) return;
  auto found = json::read<ShellRecord>(*text);
  // Another shell may have replaced the file since, so all four fields must match before it is
  // deleted.
  if (!found || found->pid != record_.pid || found->started_at_micros != record_.started_at_micros ||
      found->version != record_.version ||
      Path(widen(found->executable)).lexically_normal() != Path(widen(record_.executable)).lexically_normal()) {
    return;
  }
  ::DeleteFileW(path_.c_str());
}

std::expected<std::unique_ptr<ShellReady>, std::string> publish_shell_ready(const Path& data_directory) {
  auto identity = capture_process_identity(::GetCurrentProcessId());
  if (!identity) return std::unexpected(identity.error().to_string());
  ShellRecord record{identity->pid, identity->started_at_micros, narrow(identity->executable.native()),
                     std::string(product_version)};
  // The owning object is made only after a successful write, so a failed publish never deletes a
  // record already there.
  if (auto r = write_record_file(data_directory, kShellReadyName, json::write_compact(record) + "\n"); !r) {
    return std::unexpected(r.error().error.to_string());
  }
  return std::make_unique<ShellReady>(data_directory / kShellReadyName, std::move(record));
}

}  // namespace brinkmoor::shell
