/*
 * Checks two command lines and answers with a short text or a refusal; options are checked first,
 * so a mistyped one gets its own message. Both entry points take the arguments after the command
 * word and hand failures back as an Error in the Result, leaving it to the caller to show them.
 * The successful ends are the signing status and the broker usage, both written to stdout. Nothing
 * is kept between calls.
 */
#include "launcher/macos_commands.h"

#include <optional>

#include "platform/data_directory.h"
#include "platform/environment.h"
#include "platform/local_signing.h"
#include "platform/native_harness_broker.h"
#include "platform/output.h"
#include "platform/path_utils.h"
#include "platform/text.h"

namespace brinkmoor::launcher {
namespace {

constexpr const char* kSigningUsage = "usage: brinkmoor macos-signing status|setup|remove [--app <path>] [--json]";
constexpr const char* kBrokerUsage =
    "usage: brinkmoor broker install|status|stop|uninstall [--harness <id>] [--node <absolute-file> "
    "--host-runtime <absolute-file>]\nThe native Harness broker is available only on macOS.\n";

// Climbs three parents from the running executable and accepts the result only if the folder names
// fit: `X.app/Contents/MacOS/tool` gives `X.app`. Otherwise it tries the system folder, then the
// one under HOME, where a bundle counts only if its inner executable exists.
std::optional<Path> find_app_bundle() {
  if (auto exe = current_executable_path()) {
    if (auto canonical = canonicalize(*exe)) {
      const Path plain(simplify_verbatim_path(canonical->native()));
      const Path macos = plain.parent_path();
      const Path contents = macos.parent_path();
      const Path bundle = contents.parent_path();
      if (macos.filename() == L"MacOS" && contents.filename() == L"Contents" && bundle.extension() == L".app") {
        return bundle;
      }
    }
  }
  const Path system_bundle(L"/Applications/brinkmoor.app");
  if (is_existing_file(system_bundle / L"Contents/MacOS/brinkmoor")) return system_bundle;
  if (auto home = get_env(L"HOME")) {
    const Path user_bundle = Path(*home) / L"Applications/brinkmoor.app";
    if (is_existing_file(user_bundle / L"Contents/MacOS/brinkmoor")) return user_bundle;
  }
  return std::nullopt;
}

bool is_action(const std::string& word) {
  return word == "prepare" || word == "install" || word == "status" || word == "stop" || word == "uninstall";
}

}  // namespace

Result<void> run_macos_signing_command(std::span<const std::string> args) {
  if (args.empty()) return std::unexpected(Error(kSigningUsage));
  const std::string& action = args[0];
  std::optional<Path> app;
  bool json_output = false;
  // Options are read before the action is judged, so an unknown action with a bad option reports
  // the option. A repeated --app keeps the last path.
  for (size_t i = 1; i < args.size(); ++i) {
    if (args[i] == "--app") {
      if (i + 1 >= args.size()) return std::unexpected(Error("--app requires an absolute path to brinkmoor.app"));
      const Path value(widen(args[++i]));
      if (!is_absolute_windows_path(value.native())) return std::unexpected(Error("--app path must be absolute"));
      app = value;
    } else if (args[i] == "--json") {
      json_output = true;
    } else {
      return std::unexpected(Error("unknown macos-signing option: " + args[i]));
    }
  }
  if (!data_directory()) return std::unexpected(Error("User data directory is unavailable"));
  if (!app) app = find_app_bundle();

  if (action == "status") {
    const MacosSigningStatus status = local_signing_status();
    std::string text = json_output ? json::write_compact(status) : "unsupported";
    write_stdout(text + "\n");
    return {};
  }
  if (action == "setup") {
    if (!app) return std::unexpected(Error("could not locate brinkmoor.app; pass --app /Applications/brinkmoor.app"));
    // The text from setup_local_signing becomes the error message, so setup ends in failure even
    // when a bundle was found.
    return std::unexpected(Error(setup_local_signing()));
  }
  if (action == "remove") return std::unexpected(Error(kLocalSigningUnsupported));
  return std::unexpected(Error(kSigningUsage));
}

Result<void> run_broker_command(std::span<const std::string> args) {
  const auto is_help = [](const std::string& w) { return w == "-h" || w == "--help"; };
  // A bare `--node X --host-runtime Y` without an action also gets the usage text and counts as
  // success.
  bool usage = args.empty() || args[0] == "help" || is_help(args[0]) ||
               (args.size() == 4 && args[0] == "--node" && args[2] == "--host-runtime");
  if (!usage && is_action(args[0])) {
    // After a valid action a help word wins wherever it stands, even as an option's value:
    // `install --harness -h` prints the usage. After an unknown action it is not looked for.
    for (size_t i = 1; i < args.size(); ++i) usage = usage || is_help(args[i]);
  }
  if (usage) {
    write_stdout(kBrokerUsage);
    return {};
  }
  if (!is_action(args[0])) {
    return std::unexpected(Error("unknown native Harness broker command '" + args[0] +
                                 "'; expected prepare, install, status, stop, or uninstall"));
  }
  std::optional<std::string> harness, node, host_runtime;
  // Options come in pairs, so the index moves by two. The missing value is tested before the name:
  // a lone `install --bogus` reports that it requires a value.
  for (size_t i = 1; i < args.size(); i += 2) {
    const std::string& option = args[i];
    if (i + 1 >= args.size()) return std::unexpected(Error(option + " requires a value"));
    const std::string& value = args[i + 1];
    if (option == "--harness") {
      if (harness) return std::unexpected(Error("duplicate option: " + option));
      if (auto id = native_harness_broker_id(value); !id) return std::unexpected(Error(id.error()));
      harness = value;
    } else if (option == "--node" || option == "--host-runtime") {
      std::optional<std::string>& slot = option == "--node" ? node : host_runtime;
      if (slot) return std::unexpected(Error("duplicate option: " + option));
      if (value.empty() || value[0] != '/') return std::unexpected(Error(option + " must be an absolute macOS path"));
      slot = value;
    } else {
      return std::unexpected(Error("unknown native Harness broker option: " + option));
    }
  }
  // Both paths or neither: this compares presence only, since each value was checked in the loop.
  if (node.has_value() != host_runtime.has_value()) {
    return std::unexpected(Error("--node and --host-runtime must be supplied together"));
  }
  return std::unexpected(Error("the native Harness broker is available only on macOS"));
}

}  // namespace brinkmoor::launcher
