/*
 * Offers the links to a person at a terminal and stores the answer so that later starts stay
 * quiet. The environment is checked first, then the stored decision, then the links on disk; the
 * question appears only if none of them rules it out. A yes goes through the same creation code as
 * the shortcut command, and that command writes the same decision record on install and remove.
 */
#include "launcher/shortcut_prompt.h"

#include "launcher/install_layout.h"
#include "launcher/shortcut.h"
#include "launcher/terminal_io.h"
#include "platform/data_directory.h"
#include "platform/environment.h"
#include "platform/output.h"
#include "platform/state_files.h"
#include "platform/text.h"

namespace brinkmoor::launcher {
namespace {

// One set per language. The question and created texts have no line feed, because the answer or
// the paths follow on the same line; the other two end their own lines.
struct PromptTexts {
  std::string_view question;
  std::string_view created;  // followed by the paths
  std::string_view remove_hint;
  std::string_view skipped;
};

constexpr PromptTexts kEnglish = {
    "Create Desktop and Start Menu shortcuts for Brinkmoor? [Y/n] ",
    "Created Brinkmoor shortcut: ",
    "Run `brinkmoor shortcut remove` anytime to remove it.\n",
    "Skipped. Run `brinkmoor shortcut install` anytime to create it later.\n",
};

constexpr PromptTexts kChinese = {
    "是否在桌面和开始菜单创建 Brinkmoor 快捷方式？[Y/n] ",
    "已创建 Brinkmoor 图标：",
    "随时可运行 `brinkmoor shortcut remove` 移除。\n",
    "已跳过。随时可运行 `brinkmoor shortcut install` 创建图标。\n",
};

// Whether this start may ask at all: an npm installation run by hand in a terminal.
bool prompt_allowed() {
  const auto package_root = get_env(L"BRINKMOOR_NPM_PACKAGE_ROOT");
  if (!package_root || package_root->empty()) return false;
  const auto exe = current_executable_path();
  if (!exe || development_checkout_root(*exe)) return false;
  // Both ends must be terminals: redirected input could not answer, and redirected output would
  // hide the question.
  if (!is_terminal(STD_INPUT_HANDLE) || !is_terminal(STD_OUTPUT_HANDLE)) return false;
  if (env_equals(L"BRINKMOOR_NO_SHORTCUT_PROMPT", L"1")) return false;
  // CI counts as soon as it is set, whatever its value, so CI=false also suppresses the prompt.
  return !get_env(L"CI").has_value() && !in_ssh_session();
}

}  // namespace

Result<std::optional<PromptDecision>> read_prompt_record(const Path& data_dir) {
  auto bytes = read_record_file(data_dir / kShortcutPromptFileName, {.max_bytes = 1u << 20});
  if (!bytes) return std::unexpected(Error(bytes.error()));
  if (!*bytes) return std::optional<PromptDecision>();
  const RecordText& text = **bytes;
  // A file that exists may still not yield text; that error and a parse error are both reported as
  // an invalid record.
  auto record = text ? json::read<PromptRecord>(*text) : std::unexpected(text.error());
  if (!record) return std::unexpected(Error("Invalid " + narrow(kShortcutPromptFileName) + ": " + record.error()));
  // Another version reads as no decision, so the prompt may ask again and the next write replaces
  // the record.
  if (record->version != 1) return std::optional<PromptDecision>();
  return std::optional<PromptDecision>(record->decision);
}

Result<void> write_prompt_record(const Path& data_dir, PromptDecision decision) {
  if (auto made = create_folders(data_dir); !made) return std::unexpected(Error(made.error()));
  const PromptRecord record{1, decision};
  if (auto written = write_file_atomic(data_dir / kShortcutPromptFileName, json::write_compact(record)); !written) {
    return std::unexpected(Error(written.error()));
  }
  return {};
}

bool shortcut_prompt_is_chinese() {
  // The listed values are passed over: LC_ALL=C with LANG=zh_CN.UTF-8 still selects Chinese.
  const auto locale = prompt_locale({"c", "posix"});
  return locale && locale->starts_with("zh");
}

void maybe_prompt_for_shortcuts() {
  if (!prompt_allowed()) return;
  const auto data_dir = data_directory();
  if (!data_dir) return;
  // Only a decision that was actually read stops here; a read error does not suppress the
  // question.
  if (auto decision = read_prompt_record(*data_dir); decision && *decision) return;
  if (auto status = existing_shortcut_paths(*data_dir); status && status->installed) return;

  const PromptTexts& texts = shortcut_prompt_is_chinese() ? kChinese : kEnglish;
  // If the question could not be shown, reading would wait for an answer nobody knows to give.
  if (!write_stdout(texts.question)) return;
  auto answer = read_stdin_line();
  if (!answer || !*answer) return;  // a read error or the end of input: ask again next time

  if (!is_yes_answer(**answer)) {
    (void)write_prompt_record(*data_dir, PromptDecision::Declined);
    write_stdout(texts.skipped);
    return;
  }
  auto created = create_windows_shortcuts();
  // No decision is stored on failure, so the next start asks again, unless one link was already
  // made and the check above finds it.
  if (!created) {
    write_stderr("brinkmoor: could not create shortcut: " + created.error().message() + "\n");
    return;
  }
  (void)write_prompt_record(*data_dir, PromptDecision::Installed);
  write_stdout(std::string(texts.created) + join_path_texts(*created) + "\n" + std::string(texts.remove_hint));
}

}  // namespace brinkmoor::launcher
