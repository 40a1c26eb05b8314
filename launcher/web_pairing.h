#pragma once

// `brinkmoor web pair`: makes sure the Web service runs, lets the user choose in a menu (English
// or Simplified Chinese) what to do when the running Web service is not this installation's,
// hands the login URL to the Web runtime's pairing mode through a private credential file and
// runs it on the launcher's own terminal.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "launcher/web_service_config.h"
#include "platform/error.h"
#include "platform/path_utils.h"

namespace brinkmoor::launcher {

enum class VersionSwitchChoice { RestartWeb, RestartWebAndHost, ContinueRunning, Cancel };

// The terminal a prompt talks to: `write` puts text out and flushes it; `read_line` gives one
// line without its line end, or none at the end of input.
struct PromptStreams {
  std::function<Result<void>(std::string_view)> write;
  std::function<Result<std::optional<std::string>>()> read_line;
};

// Standard output and standard input of this process.
PromptStreams terminal_prompt_streams();

// Standard input and output are both terminals and CI is not exactly "true".
bool can_prompt();

// With `lang`: exactly "zh" in any letter case. Without: the first of BRINKMOOR_UI_LOCALE,
// LC_ALL, LC_MESSAGES and LANG that is set and not blank decides ("zh", "zh-…", "zh_…", "zh.…").
bool ui_locale_is_chinese(const std::optional<std::string>& lang);

// The argument after the first `--lang`; none when it is absent or last.
std::optional<std::string> lang_argument(std::span<const std::string> args);
// Any of `--yes`, `--non-interactive` or `--json`.
bool pairing_is_non_interactive(std::span<const std::string> args);

// "Launch the remote pairing wizard now? [Y/n] ": true for Enter, "y" or "yes".
Result<bool> ask_launch_pairing_wizard(const PromptStreams& streams, bool chinese);

// The menu shown when the running Web service is another version or installation.
Result<VersionSwitchChoice> choose_version_switch(const PromptStreams& streams, bool chinese,
                                                  std::string_view running_version, bool host_also_differs);

inline constexpr int kPairingNameAttempts = 16;

// A credential file in `service-launches`, deleted (silently) when the owner goes.
class PairingCredentialFile {
 public:
  // Creates a new file holding `login_url` (no line end), trying up to 16 fresh names.
  static Result<PairingCredentialFile> create(const Path& data_directory, std::string_view login_url);
  // The same with the names given: `name(counter)` for each attempt.
  static Result<PairingCredentialFile> create_named(const Path& folder, std::string_view login_url,
                                                    const std::function<Result<std::wstring>(uint64_t)>& name);

  PairingCredentialFile(PairingCredentialFile&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }
  PairingCredentialFile& operator=(PairingCredentialFile&&) = delete;
  PairingCredentialFile(const PairingCredentialFile&) = delete;
  ~PairingCredentialFile();

  [[nodiscard]] const Path& path() const { return path_; }

 private:
  explicit PairingCredentialFile(Path path) : path_(std::move(path)) {}
  Path path_;
};

// "pair-login-{pid}-{nanos}-{counter}.url".
std::wstring pairing_credential_file_name(uint32_t pid, uint64_t unix_nanos, uint64_t counter);

// The wizard; `pair_arguments` go to the pairing runtime unchanged.
Result<void> run_web_pair(const WebServiceConfig& config, std::span<const std::string> pair_arguments);

}  // namespace brinkmoor::launcher
