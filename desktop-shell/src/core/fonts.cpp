/*
 * Lists the installed font families as clean, unique names. Windows calls collect_face for each
 * font it enumerates, the raw names gather in a vector, and clean_font_names splits, filters and
 * sorts them.
 */
#include "desktop-shell/src/core/fonts.h"

#include <windows.h>

#include <map>

#include "desktop-shell/src/core/text_filters.h"
#include "platform/text.h"

namespace brinkmoor::shell {

namespace {

int CALLBACK collect_face(const LOGFONTW* font, const TEXTMETRICW*, DWORD, LPARAM data) {
  if (font != nullptr) {
    // The length is bounded by LF_FACESIZE, so the read stays inside the array even without a
    // terminator. Names with a leading "@" are the vertical-writing variants of fonts.
    std::wstring_view face(font->lfFaceName, wcsnlen(font->lfFaceName, LF_FACESIZE));
    if (!face.starts_with(L'@')) reinterpret_cast<std::vector<std::wstring>*>(data)->emplace_back(face);
  }
  return 1;
}

}  // namespace

std::vector<std::string> clean_font_names(const std::vector<std::wstring>& raw_names) {
  std::map<std::string, std::string> by_key;
  for (const auto& raw : raw_names) {
    const std::string name = narrow(raw);
    size_t pos = 0;
    while (pos <= name.size()) {
      size_t comma = name.find(',', pos);
      if (comma == std::string::npos) comma = name.size();
      const std::string_view piece = std::string_view(name).substr(pos, comma - pos);
      // Advances before the checks below, so that their continue statements move on to the next
      // piece.
      pos = comma + 1;
      bool control = false;
      for (char32_t c : decode_utf8(piece)) control = control || is_control_char(c);
      if (control) continue;
      const std::string trimmed = trim_unicode_whitespace(piece);
      if (trimmed.empty() || trimmed.starts_with('.')) continue;
      // The lower-case key makes "Arial, ARIAL" one entry with the first spelling kept, and the
      // map's key order sorts the result.
      by_key.try_emplace(narrow(to_lower(widen(trimmed))), trimmed);
    }
  }
  std::vector<std::string> out;
  out.reserve(by_key.size());
  for (auto& [key, value] : by_key) out.push_back(std::move(value));
  return out;
}

std::expected<std::vector<std::string>, std::string> enumerate_system_fonts() {
  HDC screen = ::GetDC(nullptr);
  if (screen == nullptr) return std::unexpected(std::string("Could not acquire Windows screen device context"));
  LOGFONTW query{};
  // With an empty face name this enumerates fonts in every character set, so a family can turn up
  // several times.
  query.lfCharSet = DEFAULT_CHARSET;
  std::vector<std::wstring> raw;
  ::EnumFontFamiliesExW(screen, &query, collect_face, reinterpret_cast<LPARAM>(&raw), 0);
  ::ReleaseDC(nullptr, screen);
  return clean_font_names(raw);
}

}  // namespace brinkmoor::shell
