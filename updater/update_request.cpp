/*
 * Reads an update request from its JSON file, checks whether this process can act on it, and
 * answers whether one path lies inside another. The file is read up to a size limit and parsed
 * into the common settings and a raw installation object; the object's kind then selects the
 * variant to decode, and the field checks run last, on the assembled request. A check returns an
 * error text, or none when the value passes. The path functions split paths into components and
 * compare those, first as written and then with links resolved.
 */
#include "updater/update_request.h"

#include <windows.h>

#include <algorithm>
#include <system_error>

#include "platform/state_files.h"
#include "platform/text.h"

namespace brinkmoor::updater {
namespace {

// The request as the file holds it; `installation` is decoded by its kind afterwards.
struct RequestFields : UpdateRequestSettings {
  // Kept raw because its fields depend on its kind, which has to be read first.
  json::Value installation;

  static constexpr auto json_fields() {
    using S = UpdateRequestSettings;
    return std::tuple{json::field("schema_version", &S::schema_version),
                      json::field("version", &S::version),
                      json::field("wait_pid", &S::wait_pid),
                      json::field("wait_executable", &S::wait_executable),
                      json::field("runtime_descriptor_path", &S::runtime_descriptor_path),
                      json::field("restart_target", &S::restart_target, json::kDefaulted),
                      json::field("restart_desktop_shell", &S::restart_desktop_shell, json::kDefaulted),
                      json::field("data_directory", &S::data_directory),
                      json::field("service_managed", &S::service_managed, json::kDefaulted),
                      json::field("status_path", &S::status_path),
                      json::field("installation", &RequestFields::installation)};
  }
  static constexpr bool json_deny_unknown_fields = true;
};

template <typename Variant>
std::expected<Installation, std::string> decode_variant(const json::Value& fields) {
  auto decoded = json::from_value<Variant>(fields);
  if (!decoded) return std::unexpected(decoded.error());
  return Installation(std::move(*decoded));
}

std::expected<Installation, std::string> decode_installation(const json::Value& value) {
  if (!value.is_object()) return std::unexpected("expected an object, found " + json::detail::type_name(value));
  const auto kind = value.find("kind");
  if (kind == value.end()) return std::unexpected(std::string("missing field `kind`"));
  if (!kind->is_string()) return std::unexpected("kind: expected a string, found " + json::detail::type_name(*kind));
  const std::string tag = kind->get<std::string>();
  // The tag is removed from a copy, so the variant decoder sees just the variant's own keys.
  json::Value fields = value;
  fields.erase("kind");
  if (tag == "npm") return decode_variant<NpmInstallation>(fields);
  if (tag == "windows-installer") return decode_variant<WindowsInstallation>(fields);
  // This kind and the next decode like the others; validate_installation then refuses them with a
  // message naming the platform they need.
  if (tag == "macos-dmg") return decode_variant<MacOsInstallation>(fields);
  if (tag == "linux-archive") return decode_variant<LinuxArchiveInstallation>(fields);
  return std::unexpected("unknown variant `" + tag +
                         "`, expected one of `npm`, `windows-installer`, `macos-dmg`, `linux-archive`");
}

std::string shown(const Path& path) { return narrow(path.native()); }

std::optional<std::string> check_absolute(const Path& path, std::string_view label) {
  if (is_absolute_windows_path(path.native())) return std::nullopt;
  return std::string(label) + " must be an absolute path";
}

std::optional<std::string> check_absolute_file(const Path& path, std::string_view label) {
  // Absoluteness comes first, since a relative path would be looked up from whatever the current
  // directory is.
  if (auto error = check_absolute(path, label)) return error;
  if (is_existing_file(path)) return std::nullopt;
  return std::string(label) + " '" + shown(path) + "' is not a file";
}

bool identifier_ok(std::string_view identifier) {
  return !identifier.empty() && std::all_of(identifier.begin(), identifier.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
  });
}

// "rc.1" passes as "rc" and "1"; "rc..1" and "rc." fail on the empty piece. The last piece has no
// dot after it, and npos makes substr take the rest.
bool dotted_identifiers_ok(std::string_view text) {
  for (;;) {
    const size_t dot = text.find('.');
    if (!identifier_ok(text.substr(0, dot))) return false;
    if (dot == std::string_view::npos) return true;
    text.remove_prefix(dot + 1);
  }
}

bool numeric_part_ok(std::string_view part) {
  if (part.empty() || !std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return false;
  }
  return part == "0" || part.front() != '0';
}

std::optional<std::string> validate_installation(const Installation& installation) {
  if (const auto* windows = std::get_if<WindowsInstallation>(&installation)) {
    if (auto e = check_absolute_file(windows->installer_path, "Windows installer")) return e;
    if (auto e = check_absolute(windows->install_root, "Windows install root")) return e;
    if (!is_lowercase_sha256_hex(windows->artifact_sha256)) {
      return "Windows installer SHA-256 must be lowercase hexadecimal";
    }
    return std::nullopt;
  }
  if (std::holds_alternative<MacOsInstallation>(installation)) return "macOS DMG updates require macOS";
  if (std::holds_alternative<LinuxArchiveInstallation>(installation)) return "Linux archive updates require Linux";
  // The other three kinds have returned by now, so std::get cannot throw here.
  const auto& npm = std::get<NpmInstallation>(installation);
  if (auto e = check_absolute_file(npm.node_path, "npm Node.js executable")) return e;
  if (auto e = check_absolute_file(npm.npm_cli_path, "npm CLI")) return e;
  if (auto e = check_absolute_file(npm.npm_launcher_path, "npm brinkmoor launcher")) return e;
  if (auto e = check_absolute(npm.npm_package_root, "npm platform package root")) return e;
  if (npm.npm_config_sha256 && !is_lowercase_sha256_hex(*npm.npm_config_sha256)) {
    return "npm configuration digest must be lowercase SHA-256";
  }
  return std::nullopt;
}

std::optional<std::string> validate_fields(const UpdateRequest& request) {
  if (request.schema_version != 1) {
    return "unsupported update request schema version " + std::to_string(request.schema_version);
  }
  if (auto e = check_semantic_version(request.version)) return e;
  // Zero names no process to wait for, and this process cannot wait for its own end.
  if (request.wait_pid == 0 || request.wait_pid == ::GetCurrentProcessId()) {
    return "wait PID must identify the live Launcher";
  }
  if (auto e = check_absolute_file(request.wait_executable, "Launcher executable")) return e;
  if (auto e = check_absolute(request.runtime_descriptor_path, "runtime descriptor path")) return e;
  if (auto e = check_absolute(request.status_path, "update status path")) return e;
  // Without a data directory the request passes only if it asks for no Web restart, no shell
  // restart and no managed service.
  if (request.data_directory) {
    if (auto e = check_absolute(*request.data_directory, "service data directory")) return e;
  } else if (request.restart_target == RestartTarget::Web || request.restart_desktop_shell ||
             request.service_managed) {
    return "service updates require an explicit data directory";
  }
  return validate_installation(request.installation);
}

// --- Path components ---

// The path with its verbatim prefix dropped and every separator a backslash.
Path plain_form(const Path& path) {
  // Canonical paths may carry a `\\?\` prefix that the request's spelling lacks, so both are
  // brought to one form before they are compared.
  std::wstring plain = simplify_verbatim_path(path.native());
  std::replace(plain.begin(), plain.end(), L'/', L'\\');
  return Path(plain);
}

struct SplitPath {
  std::vector<std::wstring> head;  // prefix and root, as present
  std::vector<std::wstring> names;  // every component after them, `.` and `..` included
};

SplitPath split_path(const Path& path) {
  const Path plain = plain_form(path);
  SplitPath split;
  if (plain.has_root_name()) split.head.push_back(plain.root_name().native());
  if (plain.has_root_directory()) split.head.push_back(plain.root_directory().native());
  // `C:\a\.\b\` gives the head `C:`, `\` and the names `a`, `.`, `b`; the empty part after a
  // trailing separator is dropped.
  for (const Path& part : plain.relative_path()) {
    if (!part.empty()) split.names.push_back(part.native());
  }
  return split;
}

Path join(const std::vector<std::wstring>& components) {
  std::wstring text;
  for (const std::wstring& c : components) {
    if (!text.empty() && text.back() != L'\\' && c != L"\\") text += L'\\';
    text += c;
  }
  return Path(text);
}

// False for the root and for a drive, so `..` cannot remove them.
bool is_name(const std::wstring& component) { return component != L"\\" && !component.ends_with(L":"); }

std::optional<Path> canonical_plain(const Path& path) {
  auto canonical = canonicalize(path);
  if (!canonical) return std::nullopt;
  return plain_form(*canonical);
}

bool components_equal(const std::wstring& a, const std::wstring& b) {
  // Drive letters compare without case, so `c:` equals `C:`; other components must match exactly.
  if (a.size() == 2 && b.size() == 2 && a[1] == L':' && b[1] == L':') {
    return std::towlower(a[0]) == std::towlower(b[0]);
  }
  return a == b;
}

bool starts_with_components(const std::vector<std::wstring>& candidate, const std::vector<std::wstring>& root) {
  // Whole components are compared, so `C:\data2` is not inside `C:\data`, while a path counts as
  // inside itself. The size test also keeps std::equal from reading past the end of the candidate.
  if (candidate.size() < root.size()) return false;
  return std::equal(root.begin(), root.end(), candidate.begin(), components_equal);
}

}  // namespace

std::string_view installation_kind(const Installation& installation) {
  // The cases follow the order of the alternatives in Installation, and the names equal the tags
  // in decode_installation; reordering the variant means changing the cases here.
  switch (installation.index()) {
    case 0: return "npm";
    case 1: return "windows-installer";
    case 2: return "macos-dmg";
    default: return "linux-archive";
  }
}

std::expected<UpdateRequest, std::string> read_update_request(std::string_view bytes) {
  auto fields = json::read<RequestFields>(bytes);
  if (!fields) return std::unexpected(fields.error());
  auto installation = decode_installation(fields->installation);
  if (!installation) return std::unexpected("installation: " + installation.error());
  UpdateRequest request;
  static_cast<UpdateRequestSettings&>(request) = std::move(static_cast<UpdateRequestSettings&>(*fields));
  request.installation = std::move(*installation);
  return request;
}

Result<UpdateRequest> validate_update_request(const Path& request_path) {
  if (auto e = check_absolute_file(request_path, "update request")) return std::unexpected(Error(*e));
  auto bytes = read_bounded_file(request_path, {.max_bytes = kUpdateRequestMaxBytes});
  if (!bytes) return std::unexpected(Error(bytes.error().error));
  auto request = read_update_request(*bytes);
  if (!request) return std::unexpected(Error(request.error()));
  if (auto e = validate_fields(*request)) return std::unexpected(Error(*e));
  return std::move(*request);
}

std::optional<std::string> check_semantic_version(std::string_view version) {
  if (!version.empty() && (version.back() == '-' || version.back() == '+')) {
    return "update version has an empty semantic version identifier";
  }
  std::string_view core = version;
  // Build metadata is cut off before a dash is looked for, because it may contain dashes itself:
  // "1.2.3+a-b" has no prerelease. "1.2.3-rc.1+7" splits into "7", "rc.1" and "1.2.3".
  if (const size_t plus = version.find('+'); plus != std::string_view::npos) {
    const std::string_view build = version.substr(plus + 1);
    if (build.empty() || !dotted_identifiers_ok(build)) return "update version has invalid build metadata";
    core = version.substr(0, plus);
  }
  if (const size_t dash = core.find('-'); dash != std::string_view::npos) {
    const std::string_view prerelease = core.substr(dash + 1);
    if (prerelease.empty() || !dotted_identifiers_ok(prerelease)) return "update version has an invalid prerelease";
    core = core.substr(0, dash);
  }
  int parts = 0;
  for (;;) {
    const size_t dot = core.find('.');
    if (!numeric_part_ok(core.substr(0, dot))) break;
    ++parts;
    if (dot == std::string_view::npos) {
      if (parts == 3) return std::nullopt;
      break;
    }
    core.remove_prefix(dot + 1);
  }
  return "update version must be semantic version major.minor.patch";
}

bool is_lowercase_sha256_hex(std::string_view text) {
  return text.size() == 64 &&
         std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::vector<std::wstring> lexical_path_components(const Path& path) {
  SplitPath split = split_path(path);
  std::vector<std::wstring> components = std::move(split.head);
  // The drive and root are the floor for `..`: `C:\a\..\..\b` becomes `C:`, `\`, `b`.
  const size_t fixed = components.size();
  for (std::wstring& name : split.names) {
    if (name == L".") continue;
    if (name == L"..") {
      if (components.size() > fixed) components.pop_back();
      continue;
    }
    components.push_back(std::move(name));
  }
  return components;
}

// Walks the path name by name and replaces what is built so far by its canonical form whenever
// there is one. Names past the last existing folder are appended as written, so a path that is yet
// to be created still resolves as far as the disk goes.
std::vector<std::wstring> resolve_path_components(const Path& path, int link_depth) {
  SplitPath split = split_path(path);
  std::vector<std::wstring> built = std::move(split.head);
  const auto replace_with = [&](const Path& replacement) { built = lexical_path_components(replacement); };
  for (std::wstring& name : split.names) {
    if (name == L".") continue;
    if (name == L"..") {
      // The folder is resolved before its last name is dropped, so `..` leads to the parent of a
      // link's target, not to the folder that holds the link.
      if (auto canonical = canonical_plain(join(built))) replace_with(*canonical);
      if (!built.empty() && is_name(built.back())) built.pop_back();
      continue;
    }
    built.push_back(std::move(name));
    const Path so_far = join(built);
    if (auto canonical = canonical_plain(so_far)) {
      replace_with(*canonical);
      continue;
    }
    // A name that cannot be canonicalized may still be a link whose target is missing, and that
    // target is then followed by hand. The depth limit ends link cycles: past 15 the link stays as
    // an ordinary name.
    if (link_depth > 15) continue;
    std::error_code ec;
    if (!std::filesystem::is_symlink(std::filesystem::symlink_status(so_far, ec))) continue;
    const Path target = std::filesystem::read_symlink(so_far, ec);
    if (ec) continue;
    // A relative target counts from the folder that holds the link.
    const Path next = is_absolute_windows_path(target.native()) ? target : so_far.parent_path() / target;
    built = resolve_path_components(next, link_depth + 1);
  }
  return built;
}

bool path_is_inside(const Path& candidate, const Path& root) {
  // The paths as spelled are compared first, without touching the disk, and a match there settles
  // the answer. Otherwise both are resolved, so a candidate that reaches the root through a link
  // is found too.
  if (starts_with_components(lexical_path_components(candidate), lexical_path_components(root))) return true;
  return starts_with_components(resolve_path_components(candidate), resolve_path_components(root));
}

}  // namespace brinkmoor::updater
