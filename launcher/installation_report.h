#pragma once

// `brinkmoor inspect`: which Vexal Desktop installation the launcher finds, and whether a
// supervised launch runs.

#include <expected>
#include <optional>
#include <span>
#include <string>

#include "platform/error.h"
#include "platform/installation.h"
#include "platform/json_record.h"
#include "platform/path_utils.h"

namespace brinkmoor::launcher {

struct InspectOptions {
  std::optional<Path> custom_install;
  bool json = false;
};

// The arguments after `inspect`; the error is the message to print.
std::expected<InspectOptions, std::string> parse_inspect_options(std::span<const std::string> args);

// The --custom-install folder once it is an absolute existing directory.
Result<Path> custom_install_root(const Path& folder);

// The report `inspect --json` prints, its objects written with sorted keys.
Result<json::Value> build_inspection_report(const Result<DesktopInstallation>& discovery);

// The key=value lines of plain `inspect`.
std::string format_inspection_text(const DesktopInstallation& installation, std::span<const uint32_t> process_ids);

// Prints the report for the installation in `custom_root`, or the discovered one.
Result<void> run_inspect_command(std::optional<Path> custom_install, bool json);

}  // namespace brinkmoor::launcher
