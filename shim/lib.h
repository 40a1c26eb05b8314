#pragma once

// brinkmoor-shim: the program Vexal Desktop runs as its agent CLI. It resolves the official CLI,
// classifies its own start, runs exactly one child (the official CLI, or the Host Runtime on
// Node.js), relays the three standard streams unchanged and exits with the child's code.

#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/appx_packages.h"
#include "platform/error.h"
#include "platform/handle.h"
#include "platform/path_utils.h"
#include "platform/prepared_command.h"
#include "platform/process_identity.h"
#include "platform/process_supervision.h"
#include "platform/windows_proxy.h"
#include "shim/cli_path.h"
#include "shim/relay.h"

namespace brinkmoor::shim {

// The Shim's arguments after the program name, as the system gave them (possibly not valid
// Unicode).
using Arguments = std::vector<std::wstring>;

// --- Run flow ---

// The local Host Runtime lease while the Shim holds it, as the run flow uses it: the child's
// identity is published once, and dropping it releases the lease (after the child's handles and
// job have closed).
class HeldRuntimeLease {
 public:
  virtual ~HeldRuntimeLease() = default;
  // Records the started child in the owner record; called once, right after the start.
  virtual Result<void> publish_child_identity(uint32_t child_pid) = 0;
};

// Takes the lease of a data directory for this Shim executable.
using LeaseAcquirer =
    std::function<Result<std::unique_ptr<HeldRuntimeLease>>(const Path& data_directory, const Path& shim)>;

struct ShimContext {
  ShimStreams streams = ShimStreams::standard();
  // Takes the lease when a Desktop app-server start with the Host Runtime pair and a data
  // directory wants it. Empty: no lease is taken, and the run goes on exactly as it does
  // without a data directory.
  LeaseAcquirer acquire_local_runtime_lease;
};

// Runs the Shim and gives the process exit code; a failure is written as one line
// "brinkmoor shim: {}" to standard error and gives 1.
uint32_t shim_main(const Arguments& args);
uint32_t shim_main(const Arguments& args, const ShimContext& context);

Result<uint32_t> run_shim(const Arguments& args, const ShimContext& context);

// --- Official CLI resolution ---

Result<Path> resolve_official_cli(const Path& shim, const Arguments& args);
Result<Path> resolve_official_cli(const Path& shim, const Arguments& args, const appx::PackageManagerFactory& packages);
PlatformResult<Path> discover_desktop_managed_cli();
PlatformResult<Path> discover_desktop_managed_cli(const appx::PackageManagerFactory& packages);
// The candidate's canonical path, unless it is missing, not a file, or the Shim itself.

// Canonical path as lower-cased text with backslashes, for telling two spellings of one file.


// --- Invocation classification ---

struct SubcommandPosition {
  bool found = false;  // the subcommand is app-server
  std::size_t index = 0;

  friend bool operator==(const SubcommandPosition&, const SubcommandPosition&) = default;
};

struct TailOptionArity {
  bool is_three_value = false;
  std::size_t values = 3;
};

SubcommandPosition find_subcommand(const Arguments& args);
bool is_desktop_app_server(const Arguments& args);
bool host_runtime_pair_present();
TailOptionArity desktop_tail_option_arity(std::wstring_view text);

// A process's identity, or none when it cannot be captured.
using ProcessLookup = std::function<std::optional<ProcessIdentity>(uint32_t pid)>;
std::optional<ProcessIdentity> lookup_process_entry(uint32_t pid);

// Whether this Shim is the desktop app's own agent CLI (or runs outside any launch) rather than
// one started further down inside a launch.
bool not_nested_under_launcher(const Arguments& args);
// The same decision for the process `self_pid`, its ancestry read through `lookup`.
bool not_nested_under_launcher(const Arguments& args, uint32_t self_pid, const ProcessLookup& lookup);

// --- Child command and environment ---

using ProxySource = std::function<ProxyEnvironment()>;

Result<PreparedCommand> build_child_command(const Arguments& args, const Path& shim, const Path& official_cli,
                                            bool nested);
Result<PreparedCommand> build_child_command(const Arguments& args, const Path& shim, const Path& official_cli,
                                            bool nested, const ProxySource& proxy);

}  // namespace brinkmoor::shim
