/*
 * Matches the argument list against fixed shapes, hands the value to the matching operation and
 * turns its result into an exit code. Success prints nothing from here; a failure prints one line
 * to standard error.
 */
#include "updater/main.h"

#include "platform/error.h"
#include "platform/output.h"
#include "platform/windows_installer.h"
#include "updater/apply.h"
#include "updater/remote_ssh.h"

namespace brinkmoor::updater {
namespace {

constexpr std::string_view kUsage =
    "usage: brinkmoor-updater apply --request <absolute-json-file>\n"
    "       brinkmoor-updater prepare-install --install-root <absolute-directory>\n";

// Count and position must match exactly, so an extra argument falls through to the usage text.
// `ssh` takes no value because its request arrives on standard input.
Result<void> run(std::span<const std::wstring> args) {
  // A command word and its option, followed by exactly one value.
  const auto form = [&](std::wstring_view command, std::wstring_view option) {
    return args.size() == 3 && args[0] == command && args[1] == option;
  };
  if (form(L"apply", L"--request")) return apply_update(Path(args[2]));
  if (form(L"prepare-install", L"--install-root")) {
    if (auto prepared = prepare_install(Path(args[2])); !prepared) return std::unexpected(Error(prepared.error()));
    return {};
  }
  if (args.size() == 1 && args[0] == L"ssh") return run_ssh_request();
  // Recognised only to be refused with its own error, without the usage text.
  if (form(L"remote", L"--request")) return std::unexpected(Error("Windows SSH targets are not supported"));
  write_stderr(kUsage);
  return std::unexpected(Error("invalid updater arguments"));
}

}  // namespace

std::string_view updater_usage() { return kUsage; }

int updater_main(std::span<const std::wstring> args) {
  auto result = run(args);
  if (result) return 0;
  write_stderr("brinkmoor updater: " + result.error().message() + "\n");
  return 1;
}

}  // namespace brinkmoor::updater
