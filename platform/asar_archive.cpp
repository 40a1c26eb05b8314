/*
 * Gets an application's version out of the package.json packed in its ASAR archive, without
 * unpacking anything. read_asar_package_version checks the archive's 16-byte prefix, loads the
 * JSON header behind it and passes that to parse_asar_header, which drives AsarHeaderReader as the
 * parser's event handler. The entry that comes back holds a size and an offset counted from the
 * end of the header; both are checked against the real file size before the bytes are read. Header
 * errors travel as text as far as parse_asar_header's result, and the file reader turns every
 * failure into an empty optional.
 */
#include "platform/asar_archive.h"

#include <windows.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <limits>
#include <span>
#include <vector>

#include "platform/handle.h"
#include "platform/installation.h"
#include "platform/text.h"

namespace brinkmoor {
namespace {

// Checked before the header buffer is allocated, so a corrupt length field cannot ask for up to 4
// GiB.
constexpr uint32_t kAsarHeaderLimit = 16'777'216;
constexpr uint64_t kAsarPackageJsonLimit = 1'048'576;

// The JSON library skips a leading byte order mark by itself, so refusing one takes a check before
// parsing.
bool starts_with_bom(std::string_view text) { return text.starts_with("\xEF\xBB\xBF"); }

// ---- The ASAR header, read with a streaming parser that keeps only the package.json entry ------

class AsarHeaderReader {
 public:
  using json = nlohmann::json;

  bool null() { return scalar("null"); }
  bool boolean(bool value) {
    if (role() == Role::Unpacked) {
      entry_.unpacked = value;
      return true;
    }
    return scalar("a boolean");
  }
  // The parser reports an integer here just when it has a minus sign, so a size or offset of -1 is
  // a bad value rather than a bad type.
  bool number_integer(json::number_integer_t value) {
    if (role() == Role::Size || role() == Role::Offset) {
      return fail("invalid value: integer `" + std::to_string(value) + "`, expected " + expectation());
    }
    return scalar("an integer");
  }
  bool number_unsigned(json::number_unsigned_t value) {
    if (role() == Role::Size) {
      entry_.size = value;
      return true;
    }
    if (role() == Role::Offset) {
      entry_.offset = value;
      return true;
    }
    return scalar("an integer");
  }
  // Integers too large for 64 bits arrive here as well: a size of 18446744073709551616 is refused
  // as floating point.
  bool number_float(json::number_float_t, const json::string_t& text) { return scalar("floating point `" + text + "`"); }
  // Offsets may be written as decimal strings, while a size in quotes is a type error.
  bool string(json::string_t& value) {
    if (role() == Role::Offset) {
      if (auto offset = parse_decimal_offset(value)) {
        entry_.offset = *offset;
        return true;
      }
      return fail("invalid value: string \"" + value + "\", expected " + expectation());
    }
    return scalar("a string");
  }
  bool binary(json::binary_t&) { return scalar("binary data"); }

  bool start_object(std::size_t) { return open(true); }
  bool start_array(std::size_t) { return open(false); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool key(json::string_t& key) {
    Frame& frame = frames_.back();
    // Stored before the value arrives, because role() decides from this key what the value means.
    frame.key = key;
    // Repeats are refused for the tracked fields alone; other keys may occur twice. The flag is
    // set on the key, before its value has been accepted.
    const auto once = [&](bool& seen, const char* name) {
      if (seen) return fail(std::string("duplicate field `") + name + "`");
      seen = true;
      return true;
    };
    switch (frame.kind) {
      case Kind::Top:
        if (key == "files") return once(frame.seen[0], "files");
        break;
      case Kind::Files:
        if (key == "package.json") return once(frame.seen[0], "package.json");
        break;
      case Kind::Entry:
        if (key == "size") return once(frame.seen[0], "size");
        if (key == "offset") return once(frame.seen[1], "offset");
        if (key == "unpacked") return once(frame.seen[2], "unpacked");
        break;
      case Kind::Ignored:
        break;
    }
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    std::string message = e.what();
    // Drops the library's bracketed prefix: "[json.exception.parse_error.101] parse error at ..."
    // becomes "parse error at ...".
    if (const auto end = message.find("] "); end != std::string::npos) message.erase(0, end + 2);
    return fail(message);
  }

  [[nodiscard]] std::expected<AsarFileEntry, std::string> result() const {
    if (error_) return std::unexpected(*error_);
    // Guards against reporting a default entry with size 0 as a real one when the root object was
    // never closed.
    if (!complete_) return std::unexpected("EOF while parsing the ASAR header");
    return entry_;
  }

 private:
  enum class Kind { Top, Files, Entry, Ignored };
  enum class Role { Top, Files, Entry, Size, Offset, Unpacked, Ignored };
  struct Frame {
    Kind kind;
    bool is_object;
    std::string key;
    // The slots depend on the kind: slot 0 is `files`, `package.json` or `size`; slots 1 and 2 are
    // `offset` and `unpacked`, used by Entry.
    std::array<bool, 3> seen{};
  };

  // What the value that comes next stands for.
  [[nodiscard]] Role role() const {
    // Nothing is open yet, so the value is the document's root.
    if (frames_.empty()) return Role::Top;
    const Frame& f = frames_.back();
    if (!f.is_object) return Role::Ignored;
    switch (f.kind) {
      case Kind::Top: return f.key == "files" ? Role::Files : Role::Ignored;
      case Kind::Files: return f.key == "package.json" ? Role::Entry : Role::Ignored;
      case Kind::Entry:
        if (f.key == "size") return Role::Size;
        if (f.key == "offset") return Role::Offset;
        if (f.key == "unpacked") return Role::Unpacked;
        return Role::Ignored;
      case Kind::Ignored: return Role::Ignored;
    }
    return Role::Ignored;
  }

  [[nodiscard]] std::string expectation() const {
    switch (role()) {
      case Role::Size: return "u64";
      case Role::Offset: return "an unsigned ASAR offset (integer or decimal string)";
      case Role::Unpacked: return "a boolean";
      default: return "an ASAR JSON object";
    }
  }

  // Any scalar is fine where the value is ignored. Elsewhere it reaches this point because its
  // type does not fit, so a null `size` or a root of 5 fails.
  bool scalar(const std::string& found) {
    const Role r = role();
    if (r == Role::Ignored) return true;
    return fail("invalid type: " + found + ", expected " + expectation());
  }

  bool open(bool is_object) {
    // Must be read before the push below, since it depends on the parent frame and its current
    // key.
    const Role r = role();
    Kind kind = Kind::Ignored;
    if (r == Role::Top || r == Role::Files || r == Role::Entry) {
      if (!is_object) return fail("invalid type: sequence, expected " + expectation());
      kind = r == Role::Top ? Kind::Top : r == Role::Files ? Kind::Files : Kind::Entry;
    } else if (r != Role::Ignored) {
      return fail(std::string("invalid type: ") + (is_object ? "map" : "sequence") + ", expected " + expectation());
    }
    // Whatever opens inside an Ignored frame is Ignored too, so a package.json in a subfolder such
    // as {"files":{"src":{"files":{"package.json":...}}}} never reaches the entry.
    frames_.push_back(Frame{kind, is_object, {}, {}});
    return true;
  }

  bool close() {
    const Frame frame = std::move(frames_.back());
    frames_.pop_back();
    switch (frame.kind) {
      case Kind::Top:
        if (!frame.seen[0]) return fail("missing field `files`");
        complete_ = true;
        break;
      case Kind::Files:
        if (!frame.seen[0]) return fail("missing field `package.json`");
        break;
      // `unpacked` may be missing and then stays false. An entry without an offset fails here,
      // even when it is marked as unpacked.
      case Kind::Entry:
        if (!frame.seen[0]) return fail("missing field `size`");
        if (!frame.seen[1]) return fail("missing field `offset`");
        break;
      case Kind::Ignored:
        break;
    }
    return true;
  }

  // Accepts digits with at most one leading plus: "+12" gives 12, while "", "+", "-1" and "1 "
  // give none.
  static std::optional<uint64_t> parse_decimal_offset(std::string_view text) {
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    uint64_t value = 0;
    for (const char c : text) {
      if (c < '0' || c > '9') return std::nullopt;
      const uint64_t digit = static_cast<uint64_t>(c - '0');
      // Tests before multiplying, so the value cannot wrap. With 1844674407370955161 so far, a
      // next digit of 5 gives exactly the 64-bit maximum and passes; a 6 lowers the bound to
      // 1844674407370955160 and is refused.
      if (value > (std::numeric_limits<uint64_t>::max() - digit) / 10) return std::nullopt;
      value = value * 10 + digit;
    }
    return value;
  }

  // Keeps the first error and returns false, which tells the parser to stop.
  bool fail(std::string message) {
    if (!error_) error_ = std::move(message);
    return false;
  }

  std::vector<Frame> frames_;
  AsarFileEntry entry_;
  bool complete_ = false;
  std::optional<std::string> error_;
};

// ---- Reading files -------------------------------------------------------------------------------

// Reads exactly `out.size()` bytes; false on a read failure or an early end of file.
bool read_exact(HANDLE file, std::span<char> out) {
  size_t total = 0;
  while (total < out.size()) {
    DWORD read = 0;
    // ReadFile counts in 32 bits, so larger requests go in pieces of at most 1 GiB.
    const DWORD want = static_cast<DWORD>(std::min<size_t>(out.size() - total, 1u << 30));
    if (!::ReadFile(file, out.data() + total, want, &read, nullptr) || read == 0) return false;
    total += read;
  }
  return true;
}

uint32_t le32(const char* p) {
  // Goes through unsigned char, since a plain char of 0x80 or more would be sign-extended and
  // spoil the higher bytes.
  const auto* b = reinterpret_cast<const unsigned char*>(p);
  return static_cast<uint32_t>(b[0]) | (static_cast<uint32_t>(b[1]) << 8) | (static_cast<uint32_t>(b[2]) << 16) |
         (static_cast<uint32_t>(b[3]) << 24);
}

// Opens an archive for reading; refuses folders and links (name-surrogate reparse points).
UniqueHandle open_archive(const Path& path) {
  // Full sharing lets the open succeed while another process has the archive open for writing or
  // deletion.
  const DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
  UniqueHandle file(::CreateFileW(path.c_str(), GENERIC_READ, share, nullptr, OPEN_EXISTING,
                                  FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!file) return {};
  FILE_ATTRIBUTE_TAG_INFO tag{};
  if (!::GetFileInformationByHandleEx(file.get(), FileAttributeTagInfo, &tag, sizeof tag)) return {};
  if ((tag.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return {};
  if ((tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    if (IsReparseTagNameSurrogate(tag.ReparseTag)) return {};
    // Another kind of reparse point (a placeholder, a deduplicated file): read it normally.
    file.reset(::CreateFileW(path.c_str(), GENERIC_READ, share, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS,
                             nullptr));
  }
  // Also catches a failed second open. The type check turns away pipes and devices.
  if (!file || ::GetFileType(file.get()) != FILE_TYPE_DISK) return {};
  return file;
}

}  // namespace

std::expected<AsarFileEntry, std::string> parse_asar_header(std::string_view json) {
  if (starts_with_bom(json)) return std::unexpected("expected value at line 1 column 1");
  AsarHeaderReader reader;
  try {
    // The return value can be dropped, as the reader has already recorded any failure that
    // result() reports.
    nlohmann::json::sax_parse(json.begin(), json.end(), &reader, nlohmann::json::input_format_t::json,
                              /*strict=*/true, /*ignore_comments=*/false);
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  return reader.result();
}

std::optional<std::string> read_asar_package_version(const Path& asar) {
  UniqueHandle file = open_archive(asar);
  if (!file) return std::nullopt;
  LARGE_INTEGER size_value{};
  if (!::GetFileSizeEx(file.get(), &size_value) || size_value.QuadPart < 0) return std::nullopt;
  const auto file_size = static_cast<uint64_t>(size_value.QuadPart);

  std::array<char, 16> prefix{};
  if (!read_exact(file.get(), prefix)) return std::nullopt;
  const uint32_t first = le32(&prefix[0]);
  const uint32_t header_size = le32(&prefix[4]);   // H
  const uint32_t pickle_size = le32(&prefix[8]);   // P
  const uint32_t string_size = le32(&prefix[12]);  // N
  // The smallest usable prefix is fully determined by N. For N = 50, the string is padded to 52,
  // so P = 52 + 4 = 56 and H = 56 + 4 = 60; the checks below refuse any other combination.
  if (first != 4 || string_size < 1 || string_size > kAsarHeaderLimit) return std::nullopt;
  if (file_size < static_cast<uint64_t>(header_size) + 8) return std::nullopt;
  if (static_cast<uint64_t>(pickle_size) != ((static_cast<uint64_t>(string_size) + 3) & ~uint64_t{3}) + 4) {
    return std::nullopt;
  }
  if (static_cast<uint64_t>(header_size) != static_cast<uint64_t>(pickle_size) + 4) return std::nullopt;

  // The string starts right after the prefix, where the file pointer now stands. Its padding is
  // left unread because the later seek is absolute.
  std::string header(string_size, '\0');
  if (!read_exact(file.get(), header) || !is_valid_utf8(header)) return std::nullopt;
  auto entry = parse_asar_header(header);
  // Frees the header text, up to 16 MiB, before the second buffer is allocated.
  header = {};
  // An unpacked file's content lies outside the archive, so its offset would point at unrelated
  // bytes.
  if (!entry || entry->unpacked || entry->size < 1 || entry->size > kAsarPackageJsonLimit) return std::nullopt;

  // File data begins after the 8 bytes that precede the region counted by H. With H = 60 the base
  // is 68, and an offset of 100 means byte 168.
  const uint64_t base = 8 + static_cast<uint64_t>(header_size);
  // Each sum is tested for overflow before it is made; a wrapped `end` could otherwise pass the
  // file size check. An entry that ends exactly at the end of the file is accepted.
  if (entry->offset > std::numeric_limits<uint64_t>::max() - base) return std::nullopt;
  const uint64_t start = base + entry->offset;
  if (entry->size > std::numeric_limits<uint64_t>::max() - start) return std::nullopt;
  const uint64_t end = start + entry->size;
  if (end > file_size || start > static_cast<uint64_t>(std::numeric_limits<LONGLONG>::max())) return std::nullopt;

  LARGE_INTEGER position{};
  position.QuadPart = static_cast<LONGLONG>(start);
  if (!::SetFilePointerEx(file.get(), position, nullptr, FILE_BEGIN)) return std::nullopt;
  std::string package_json(static_cast<size_t>(entry->size), '\0');
  if (!read_exact(file.get(), package_json) || !is_valid_utf8(package_json)) return std::nullopt;
  return read_package_json_version(package_json);
}

}  // namespace brinkmoor
