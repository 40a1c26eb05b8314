#pragma once

// The first-run shortcut prompt: an npm installation run by hand in a terminal asks once
// whether to create the two brinkmoor.lnk links, and remembers the answer in
// shortcut-prompt-v1.json in the data directory.

#include <cstdint>
#include <optional>
#include <string_view>

#include "platform/error.h"
#include "platform/json_record.h"
#include "platform/path_utils.h"

namespace brinkmoor::launcher {

inline constexpr std::wstring_view kShortcutPromptFileName = L"shortcut-prompt-v1.json";

enum class PromptDecision { Installed, Declined };

// `shortcut-prompt-v1.json`: written compact without a line feed, {"version":1,"decision":"..."}.
struct PromptRecord {
  uint8_t version = 1;
  PromptDecision decision = PromptDecision::Declined;
  static constexpr auto json_fields() {
    return std::tuple{json::field("version", &PromptRecord::version), json::field("decision", &PromptRecord::decision)};
  }
};

// The recorded decision; none when there is no file or its version is not 1.
Result<std::optional<PromptDecision>> read_prompt_record(const Path& data_dir);
Result<void> write_prompt_record(const Path& data_dir, PromptDecision decision);

// The prompt's language by BRINKMOOR_UI_LOCALE, LC_ALL, LC_MESSAGES and LANG: the first that
// is valid and neither empty, "c" nor "posix" decides; Chinese when it begins with "zh".
bool shortcut_prompt_is_chinese();

// Asks at most once per call, only in the situations described at the top; never fails.
void maybe_prompt_for_shortcuts();

}  // namespace brinkmoor::launcher

template <>
struct brinkmoor::json::JsonEnumNames<brinkmoor::launcher::PromptDecision> {
  static constexpr std::pair<brinkmoor::launcher::PromptDecision, std::string_view> values[] = {
      {brinkmoor::launcher::PromptDecision::Installed, "installed"},
      {brinkmoor::launcher::PromptDecision::Declined, "declined"},
  };
};
