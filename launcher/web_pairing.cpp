/*
 * Pairs a remote device by running the Web runtime with the login URL in a short-lived file.
 * run_web_pair ensures the service under the lifecycle lock and notes whether it matches this
 * installation, then lets the lock go. A match goes straight to pair_with_login_url; a mismatch
 * goes through the menu of choose_version_switch, and a restart through switch_for_pairing, which
 * takes the lock again. Because the lock is free while the user thinks, what was seen before the
 * menu is checked again before a restart. Prompts go through PromptStreams, so the questions do
 * not depend on a real console.
 */
#include "launcher/web_pairing.h"

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <chrono>

#include "launcher/service_lifecycle.h"
#include "launcher/terminal_io.h"
#include "launcher/update_state.h"
#include "launcher/web_ensure_options.h"
#include "launcher/web_ready_record.h"
#include "launcher/web_service.h"
#include "platform/environment.h"
#include "platform/output.h"
#include "platform/prepared_command.h"
#include "platform/state_files.h"
#include "platform/text.h"
#include "product_version.h"

namespace brinkmoor::launcher {
namespace {

// Shared by the whole process, so two files created within the same clock tick still get different
// names.
std::atomic<uint64_t> pairing_file_counter{0};

constexpr std::string_view kDifferentVersion =
    "The running Web service uses a different version or installation. When it is safe to switch services, run "
    "`brinkmoor web --background` from this installation, then retry pairing.";

struct MenuTexts {
  std::string_view head;  // {} the running version, then this version
  std::string_view note;
  std::string_view choices[3];
};

// Index 0 is English and 1 is Chinese, so a bool selects the language directly. The numbers inside
// the choices are plain text and must stay in step with the answers choose_version_switch accepts.
constexpr MenuTexts kOnlyWebDiffers[2] = {
    {"The running background Web (v{}) differs from this installation (v{}), while Shared Host matches.",
     "Restarting Web to the current version will NOT interrupt running Host tasks.",
     {"[1] Restart Web to current version and pair (default)", "[2] Continue pairing with the currently running Web",
      "[3] Cancel"}},
    {"检测到运行中的后台 Web（v{}）与当前安装（v{}）不一致，但共享 Host 版本一致。",
     "仅重启 Web 至当前版本不会中断 Host 正在运行的任务。",
     {"[1] 重启 Web 至当前版本并配对（默认）", "[2] 使用当前运行中的 Web 继续配对", "[3] 取消"}},
};

// Here 1 cancels and 3 restarts, the reverse of the menu above, so that plain Enter does not
// interrupt running tasks. Choice 2 means the same in both menus.
constexpr MenuTexts kBothDiffer[2] = {
    {"Warning: Both the running Web (v{}) and Shared Host differ from this installation (v{}).",
     "Switching to this version restarts Shared Host and WILL INTERRUPT currently running tasks.",
     {"[1] Cancel (default)", "[2] Continue pairing with the currently running Web",
      "[3] Restart Web and Shared Host to current version (interrupts running tasks)"}},
    {"警告：运行中的后台 Web（v{}）和共享 Host 均与当前安装（v{}）不一致。",
     "切换到当前版本需要重启共享 Host，将会中断当前正在运行的任务！",
     {"[1] 取消（默认）", "[2] 使用当前运行中的 Web 继续配对", "[3] 重启 Web 与共享 Host 至当前版本（将中断正在运行的任务）"}},
};

constexpr std::string_view kMenuPrompt[2] = {"Choose [1-3] (default 1): ", "请选择 [1-3]（默认 1）: "};
constexpr std::string_view kConfirmHostRestart[2] = {
    "Confirm again: restarting Shared Host will interrupt all running tasks. Type 'yes' to continue, or press Enter "
    "to cancel: ",
    "二次确认：重启共享 Host 将中断所有正在运行的任务。输入 yes 确认切换，直接回车取消: "};
constexpr std::string_view kWizardQuestion[2] = {"Launch the remote pairing wizard now? [Y/n] ",
                                                 "是否立即进入远程配对向导？[Y/n] "};

// Replaces the two "{}" of `pattern` in turn.
// The values are never searched, so a value holding "{}" stays as it is.
std::string fill(std::string_view pattern, std::string_view first, std::string_view second) {
  // The search moves on in the pattern, not in the text built so far. Filling "v{} to v{}" with
  // "{}" and "2" gives "v{} to v2".
  std::string text;
  size_t from = 0;
  for (std::string_view value : {first, second}) {
    const size_t at = pattern.find("{}", from);
    if (at == std::string_view::npos) break;
    text.append(pattern.substr(from, at - from)).append(value);
    from = at + 2;
  }
  return text.append(pattern.substr(from));
}

// Writes the question, then reads the answer trimmed; none at the end of input.
Result<std::optional<std::string>> ask(const PromptStreams& streams, std::string_view question) {
  if (auto written = streams.write(question); !written) return std::unexpected(written.error());
  auto line = streams.read_line();
  if (!line) return std::unexpected(line.error());
  // End of input stays distinct from an empty line: the first gives no value, the second an empty
  // string that callers treat as the default.
  if (!*line) return std::optional<std::string>();
  return std::optional<std::string>(trim_unicode_whitespace(**line));
}

Result<std::wstring> timed_credential_name(uint64_t counter) {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  // A negative count would wrap to a huge number in the unsigned cast below, so it is refused.
  if (since_epoch.count() < 0) return std::unexpected(Error("system time is before the Unix epoch"));
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
  return pairing_credential_file_name(::GetCurrentProcessId(), static_cast<uint64_t>(nanos), counter);
}

// Runs the Web runtime's pairing mode on the launcher's terminal with the login URL in a
// credential file that lives exactly as long as the run.
Result<void> pair_with_login_url(const WebServiceConfig& config, std::string_view login_url,
                                 std::span<const std::string> pair_arguments) {
  // This local must outlive run_to_exit, because the child reads the URL from the file. Its
  // destructor removes the file on the error returns as well.
  auto credentials = PairingCredentialFile::create(config.data, login_url);
  if (!credentials) return std::unexpected(credentials.error());

  PreparedCommand command(config.node);
  strip_launcher_private_env(command);
  // Set after the strip, so the child gets the launcher's UI locale whatever the strip took out.
  if (auto locale = get_env(L"BRINKMOOR_UI_LOCALE")) command.env.set(L"BRINKMOOR_UI_LOCALE", *locale);
  // Node takes its own options before the script path; what follows the path reaches the script.
  // Hence these two come first and the pairing arguments last.
  command.arg(L"--disable-warning=UNDICI-EHPA")
      .arg(L"--use-system-ca")
      .arg(simplify_verbatim_path(config.web_runtime.native()))
      .arg(L"--pair")
      .arg(L"--login-url-file")
      .arg(credentials->path().native());
  for (const std::string& argument : pair_arguments) command.arg(widen(argument));
  // The pairing runtime talks to the user on the launcher's own console.
  command.std_in = command.std_out = command.std_err = Stdio::inherit();
  // Without a flag such as CREATE_NO_WINDOW or DETACHED_PROCESS, a console child shares the
  // launcher's console.
  command.creation_flags = 0;

  auto code = run_to_exit(command);
  if (!code) return std::unexpected(Error(code.error()));
  if (*code != 0) return std::unexpected(Error("Web pairing failed"));
  return {};
}

// The live record after an ensure; its absence is an error.
Result<WebReadyOwner> ensured_web_record(const WebServiceConfig& config) {
  // Both callers hold the lifecycle lock here, so the record read next belongs to the service just
  // ensured. With no expected runtime, that service may be another installation's, which
  // run_web_pair then checks.
  if (auto ensured = ensure_web_service(config, std::nullopt); !ensured) return std::unexpected(ensured.error());
  return read_ensured_web_record(config.data);
}

// The switch the user chose, under the lifecycle lock; the new record's login URL.
Result<std::string> switch_for_pairing(const WebServiceConfig& config, VersionSwitchChoice choice) {
  auto lock = acquire_lifecycle_lock(config.data, kWebServiceLifecycleLock);
  if (!lock) return std::unexpected(lock.error());
  if (auto guarded = ensure_no_update_installing(config.data); !guarded) return std::unexpected(guarded.error());
  // The menu promised that this choice leaves Host tasks running, so this branch stops the Web
  // service alone and gives up if the Host now differs. The other choice has
  // switch_services_to_this_installation judge both services afresh.
  if (choice == VersionSwitchChoice::RestartWeb) {
    // The menu waited without the lock: the Shared Host may have changed meanwhile.
    if (shared_host_differs(config)) {
      return std::unexpected(Error("Shared Host changed while waiting for confirmation; retry pairing when ready."));
    }
    if (auto stopped = stop_web_service(config, std::nullopt); !stopped) return std::unexpected(stopped.error());
  } else if (auto switched = switch_services_to_this_installation(config, false, std::nullopt); !switched) {
    return std::unexpected(switched.error());
  }
  // Restarting may change the login URL, so it is taken from the new record and not from the one
  // read before the menu.
  auto record = ensured_web_record(config);
  if (!record) return std::unexpected(record.error());
  return std::move(record->loginUrl);
}

}  // namespace

PromptStreams terminal_prompt_streams() {
  return PromptStreams{
      [](std::string_view text) -> Result<void> {
        if (auto written = write_standard_output(text); !written) return std::unexpected(Error(written.error()));
        return {};
      },
      [] { return read_stdin_line(); },
  };
}

bool can_prompt() {
  return is_terminal(STD_INPUT_HANDLE) && is_terminal(STD_OUTPUT_HANDLE) && !env_equals(L"CI", L"true");
}

// An explicit language is matched more strictly than the environment: "ZH" counts as Chinese but
// "zh-CN" does not, whereas a locale of "zh-CN" or "zh_TW.UTF-8" does. The separator after "zh"
// keeps other names that merely start with those letters out.
bool ui_locale_is_chinese(const std::optional<std::string>& lang) {
  if (lang) return ascii_lower(*lang) == "zh";
  const auto locale = prompt_locale({});
  if (!locale) return false;
  return *locale == "zh" || locale->starts_with("zh-") || locale->starts_with("zh_") || locale->starts_with("zh.");
}

std::optional<std::string> lang_argument(std::span<const std::string> args) {
  // The flag and its value must be separate arguments; "--lang=zh" is not matched.
  const auto found = std::ranges::find(args, std::string_view("--lang"));
  if (found == args.end() || found + 1 == args.end()) return std::nullopt;
  return *(found + 1);
}

bool pairing_is_non_interactive(std::span<const std::string> args) {
  return std::ranges::any_of(args, [](const std::string& a) { return a == "--yes" || a == "--non-interactive" || a == "--json"; });
}

Result<bool> ask_launch_pairing_wizard(const PromptStreams& streams, bool chinese) {
  auto answer = ask(streams, kWizardQuestion[chinese]);
  if (!answer) return std::unexpected(answer.error());
  // End of input counts as no, unlike a bare Enter, so a closed input does not start the wizard.
  return *answer && is_yes_answer(**answer);
}

Result<VersionSwitchChoice> choose_version_switch(const PromptStreams& streams, bool chinese,
                                                  std::string_view running_version, bool host_also_differs) {
  const MenuTexts& texts = (host_also_differs ? kBothDiffer : kOnlyWebDiffers)[chinese];
  std::string menu = "\n" + fill(texts.head, running_version, product_version) + "\n" + std::string(texts.note) + "\n";
  for (std::string_view choice : texts.choices) menu += "  " + std::string(choice) + "\n";
  menu += kMenuPrompt[chinese];
  auto answer = ask(streams, menu);
  if (!answer) return std::unexpected(answer.error());
  // A closed input cancels in both menus, even where Enter would restart the Web service.
  if (!*answer) return VersionSwitchChoice::Cancel;
  const std::string& picked = **answer;
  if (picked == "2") return VersionSwitchChoice::ContinueRunning;
  // With a matching Host, Enter and "1" restart the Web; "3" and unknown text cancel.
  if (!host_also_differs) return picked.empty() || picked == "1" ? VersionSwitchChoice::RestartWeb : VersionSwitchChoice::Cancel;
  // With a differing Host just "3" goes on, so Enter, "1" and a typing slip all cancel.
  if (picked != "3") return VersionSwitchChoice::Cancel;

  auto confirmed = ask(streams, kConfirmHostRestart[chinese]);
  if (!confirmed) return std::unexpected(confirmed.error());
  // The full word is required, in any letter case: "YES" confirms, while "y" and Enter cancel.
  if (*confirmed && ascii_lower(**confirmed) == "yes") return VersionSwitchChoice::RestartWebAndHost;
  return VersionSwitchChoice::Cancel;
}

// Process 42 at 1000 ns with counter 3 gives "pair-login-42-1000-3.url". The three parts keep
// processes, moments and attempts apart.
std::wstring pairing_credential_file_name(uint32_t pid, uint64_t unix_nanos, uint64_t counter) {
  return L"pair-login-" + std::to_wstring(pid) + L"-" + std::to_wstring(unix_nanos) + L"-" + std::to_wstring(counter) +
         L".url";
}

Result<PairingCredentialFile> PairingCredentialFile::create(const Path& data_directory, std::string_view login_url) {
  const Path folder = data_directory / kServiceLaunchesFolder;
  // The folder is made first, since the new file is written straight into it.
  if (auto made = create_folders(folder); !made) return std::unexpected(Error(made.error()));
  return create_named(folder, login_url, timed_credential_name);
}

Result<PairingCredentialFile> PairingCredentialFile::create_named(
    const Path& folder, std::string_view login_url, const std::function<Result<std::wstring>(uint64_t)>& name) {
  // Only a name that is already taken leads to another try, with the next counter value. Other
  // write errors end the loop at once, because a new name would not cure them.
  for (int attempt = 0; attempt < kPairingNameAttempts; ++attempt) {
    auto file_name = name(pairing_file_counter.fetch_add(1));
    if (!file_name) return std::unexpected(file_name.error());
    const Path path = folder / *file_name;
    auto written = write_new_file(path, login_url);
    // The temporary is moved into the result, and the move clears its path; otherwise its
    // destructor would delete the file just written.
    if (written) return PairingCredentialFile(path);
    const IoError* source = written.error().source();
    if (source == nullptr || source->kind() != IoErrorKind::AlreadyExists) return std::unexpected(Error(written.error()));
  }
  return std::unexpected(Error("Failed to create a unique pairing credential file"));
}

PairingCredentialFile::~PairingCredentialFile() {
  // An empty path marks an object that was moved from and no longer owns a file. The result of the
  // delete is ignored, as a destructor has no way to report it.
  if (!path_.empty()) ::DeleteFileW(path_.c_str());
}

Result<void> run_web_pair(const WebServiceConfig& config, std::span<const std::string> pair_arguments) {
  WebReadyOwner running;
  bool matches = false;
  bool host_differs = false;
  {
    // The lock covers the ensure and both comparisons, so they describe one state. It ends with
    // this block, since holding it during the menu or the pairing would block others for as long
    // as the user takes.
    auto lock = acquire_lifecycle_lock(config.data, kWebServiceLifecycleLock);
    if (!lock) return std::unexpected(lock.error());
    auto record = ensured_web_record(config);
    if (!record) return std::unexpected(record.error());
    running = std::move(*record);
    matches = web_record_matches_installation(running, config.web_runtime, config.dev_web_ui);
    host_differs = shared_host_differs(config);
  }
  if (matches) return pair_with_login_url(config, running.loginUrl, pair_arguments);
  // A mismatch needs a decision from the user, so without a terminal, or with a flag such as
  // `--json`, pairing fails with advice instead of picking a default.
  if (!can_prompt() || pairing_is_non_interactive(pair_arguments)) return std::unexpected(Error(std::string(kDifferentVersion)));

  auto choice = choose_version_switch(terminal_prompt_streams(), ui_locale_is_chinese(lang_argument(pair_arguments)),
                                      running.version, host_differs);
  if (!choice) return std::unexpected(choice.error());
  switch (*choice) {
    case VersionSwitchChoice::Cancel:
      // Cancelling is a normal outcome and returns success.
      return {};
    case VersionSwitchChoice::ContinueRunning:
      return pair_with_login_url(config, running.loginUrl, pair_arguments);
    case VersionSwitchChoice::RestartWeb:
    case VersionSwitchChoice::RestartWebAndHost:
      break;
  }
  // Both restart choices arrive here; the lock is taken again inside, and pairing then uses the
  // URL it returns.
  auto login_url = switch_for_pairing(config, *choice);
  if (!login_url) return std::unexpected(login_url.error());
  return pair_with_login_url(config, *login_url, pair_arguments);
}

}  // namespace brinkmoor::launcher
