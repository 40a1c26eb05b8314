/*
 * Polls the process tree below the started desktop app until the expected chain is up, the app is
 * gone, the official CLI has run too long without the shim, or time is up. Each successful probe
 * replaces the last one, and errors are kept beside it, so that the text given to the stage
 * recorder shows the latest known state. Ready is returned without recording a stage; the other
 * endings record one first.
 */
#include "launcher/host_chain_wait.h"

#include "launcher/install_layout.h"
#include "platform/environment.h"
#include "platform/text.h"
#include "platform/wait.h"

namespace brinkmoor::launcher {
namespace {

using namespace std::chrono_literals;

std::string shown(const Path& path) { return narrow(path.native()); }

}  // namespace

// Returns one or two paths, with the launch node first. The npm node joins only outside a
// development checkout, and only when its file exists and it is not the launch node under another
// spelling.
std::vector<Path> host_chain_node_candidates(const Path& launch_node) {
  std::vector<Path> candidates{launch_node};
  if (running_from_development_checkout()) return candidates;
  auto npm_node = get_env(L"BRINKMOOR_NPM_NODE_PATH");
  if (!npm_node) return candidates;
  const Path npm(*npm_node);
  if (!is_existing_file(npm)) return candidates;
  if (npm == launch_node || same_path_key(npm, launch_node)) return candidates;
  candidates.push_back(npm);
  return candidates;
}

std::string describe_host_chain_failure(std::string_view reason, const ProcessIdentity& root, const Path& shim,
                                        std::span<const Path> node_candidates,
                                        const std::optional<HostChainProbe>& probe,
                                        const std::optional<std::string>& probe_error) {
  std::string nodes;
  for (const Path& node : node_candidates) {
    if (!nodes.empty()) nodes += ", ";
    nodes += shown(node);
  }
  std::string text = std::string(reason) + ": Desktop root pid " + std::to_string(root.pid) + " (" +
                     shown(root.executable) + "), expected shim '" + shown(shim) + "' and node candidates [" + nodes +
                     "]";
  const auto flag = [](bool b) { return b ? "true" : "false"; };
  if (probe) {
    // A missing root is reported ahead of the counts, which describe a tree that could not be
    // found. A found root with zero processes means that the snapshot gave nothing, so no shim or
    // node flags are printed.
    if (!probe->root_found) {
      text += "; original Desktop instance is not visible";
    } else if (probe->process_count > 0) {
      text += "; " + std::to_string(probe->process_count) +
              " in this Desktop tree, shim running in this Desktop tree: " + flag(probe->shim_seen) +
              ", node running in this Desktop tree: " + flag(probe->host_seen) +
              ", direct official CLI without shim: " + flag(probe->cli_without_shim);
    } else {
      text += "; Desktop root identity is alive but its process snapshot is unavailable";
    }
  }
  if (probe_error) text += "; last process-tree inspection error: " + *probe_error;
  return text;
}

std::expected<HostChainWait, std::string> wait_for_host_chain(const ProcessIdentity& root,
                                                              const LaunchResources& resources,
                                                              const std::optional<Path>& official_cli,
                                                              std::chrono::milliseconds limit,
                                                              const StageRecorder& record_stage) {
  const std::vector<Path> candidates = host_chain_node_candidates(resources.node);
  const auto start = Clock::now();
  std::optional<HostChainProbe> last_probe;
  std::optional<std::string> last_error;
  bool latest_failed = false;
  bool cli_run = false;
  Clock::time_point cli_run_began{};
  std::optional<HostChainWait> outcome;

  const auto record = [&](std::string_view reason) {
    if (record_stage) {
      record_stage(describe_host_chain_failure(reason, root, resources.shim, candidates, last_probe, last_error));
    }
  };

  poll_until(100ms, start + limit, [&] {
    // Ending here leaves `outcome` empty, which the code after the loop takes as a timeout. With a
    // limit of zero no probe is made.
    if (Clock::now() - start >= limit) return true;
    auto probe = probe_host_chain(root, resources.shim, candidates, official_cli);
    if (!probe) {
      // A failed probe does not end the wait; the next pass tries again. The text stays in
      // last_error even after a later success, so the timeout description can still show it.
      last_error = probe.error().to_string();
      latest_failed = true;
      return false;
    }
    latest_failed = false;
    last_probe = *probe;
    // Readiness is tested first, so a complete chain wins even if the same probe also reports the
    // CLI without the shim.
    if (probe->chain_ready) {
      outcome = HostChainWait::Ready;
      return true;
    }
    if (!probe->root_found) {
      record("Host chain wait ended early (Desktop exited)");
      outcome = HostChainWait::DesktopExited;
      return true;
    }
    if (probe->cli_without_shim) {
      const auto now = Clock::now();
      if (!cli_run) {
        cli_run = true;
        cli_run_began = now;
      }
      // The cast drops fractions, so "more than 1" means at least two full seconds: 1.9 s counts
      // as 1 and goes on waiting. A successful probe without this condition restarts the count,
      // while a failed probe leaves it running.
      if (std::chrono::duration_cast<std::chrono::seconds>(now - cli_run_began).count() > 1) {
        record("Host chain wait ended early (official CLI started without Shim)");
        outcome = HostChainWait::CliWithoutShim;
        return true;
      }
    } else {
      cli_run = false;
    }
    return false;
  });
  if (outcome) return *outcome;

  record("Host chain wait timed out");
  // The error is returned only if the last probe failed. An earlier failure followed by a
  // successful probe gives TimedOut.
  if (latest_failed && last_error) return std::unexpected(*last_error);
  return HostChainWait::TimedOut;
}

}  // namespace brinkmoor::launcher
