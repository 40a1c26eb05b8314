/*
 * Updates a global npm package by running npm's script under the installation's own Node.js. The
 * preflight asks npm for its global module folder, accepts the platform package at one of two
 * places under it and, when the request carries a digest, keeps npm's settings in the layout. The
 * installation hands those settings back to npm as environment variables, so that both steps use
 * the same registry, cache and prefix. Afterwards it looks at both places again, because npm may
 * have moved the package, and verifies the distribution record found there.
 */
#include "updater/npm_install.h"

#include <windows.h>

#include "platform/process_output.h"
#include "platform/crypto.h"
#include "platform/windows_installer.h"
#include "platform/text.h"
#include "updater/child_output.h"
#include "updater/distribution.h"

namespace brinkmoor::updater {
namespace {

std::string shown(const Path& path) { return narrow(path.native()); }

// A path that cannot be resolved is kept as given; the later comparison by components then
// decides.
Path canonical_or_self(const Path& path) {
  auto canonical = canonicalize(path);
  return canonical ? Path(simplify_verbatim_path(canonical->native())) : path;
}

// A path's names without separators, prefix or empty parts.
std::vector<std::wstring> path_names(const Path& path) {
  std::vector<std::wstring> names;
  for (const Path& part : Path(simplify_verbatim_path(path.native()))) {
    const std::wstring text = part.native();
    // The root gives a lone separator and a trailing separator gives an empty part. Without both,
    // `C:\npm\` and `C:\npm` yield the same two names, `C:` and `npm`.
    if (text.empty() || text == L"\\" || text == L"/") continue;
    names.push_back(text);
  }
  return names;
}

bool same_components(const Path& a, const Path& b) { return path_names(a) == path_names(b); }

// Needs at least one character after the prefix: `cli-win32-x64` passes, `cli-` and `cli-X64` do
// not. The name becomes part of a package name on npm's command line.
bool is_platform_folder_name(std::wstring_view name) {
  constexpr std::wstring_view kPrefix = L"cli-";
  if (name.size() <= kPrefix.size() || !name.starts_with(kPrefix)) return false;
  for (const wchar_t c : name.substr(kPrefix.size())) {
    if (!((c >= L'a' && c <= L'z') || (c >= L'0' && c <= L'9') || c == L'-')) return false;
  }
  return true;
}

// Runs npm with standard input closed, keeping its standard output (its error output is read
// too, so it can never block, and dropped).
Result<CollectedRun> run_npm_captured(const NpmInstallation& npm, const std::vector<std::wstring>& args) {
  PreparedCommand command = npm_command(npm, args);
  command.std_in = Stdio::null();
  command.std_out = Stdio::pipe();
  command.std_err = Stdio::pipe();
  // Only a run that could not be carried out is an error here; a non-zero exit code goes to the
  // caller to judge.
  auto run = run_collecting_output(command);
  if (!run) return std::unexpected(Error(run.error()));
  return std::move(*run);
}

// The strict conversion serves only as a check for malformed UTF-8; the bytes themselves are
// returned unchanged.
Result<std::string> decode_utf8(const std::string& bytes) {
  if (auto wide = widen_strict(bytes); !wide) return std::unexpected(Error(wide.error()));
  return bytes;
}

}  // namespace

PreparedCommand npm_command(const NpmInstallation& npm, const std::vector<std::wstring>& args) {
  PreparedCommand command(npm.node_path);
  command.arg(npm.npm_cli_path.native());
  for (const std::wstring& a : args) command.arg(a);
  if (npm.npm_cli_path.has_parent_path()) command.working_directory = npm.npm_cli_path.parent_path();
  command.creation_flags = CREATE_NO_WINDOW;
  return command;
}

Result<std::optional<NpmPreflightLayout>> preflight_npm_installation(const UpdateRequest& request) {
  const auto* npm = std::get_if<NpmInstallation>(&request.installation);
  // An empty result here means another installation kind and is no error. Below, an empty layout
  // means that npm installs elsewhere, and that does end the update.
  if (!npm) return std::optional<NpmPreflightLayout>();
  auto layout = locate_npm_package(*npm);
  if (!layout) return layout;
  if (!*layout) {
    return std::unexpected(Error("npm uses a different global installation than " + shown(npm->npm_package_root) +
                                 "; update manually with the npm that installed brinkmoor"));
  }
  // Without a digest the layout carries no configuration, and the installation runs npm with
  // whatever settings it then finds.
  if (npm->npm_config_sha256) {
    auto config = read_npm_global_config(*npm, *npm->npm_config_sha256);
    if (!config) return std::unexpected(config.error());
    (*layout)->config = std::move(*config);
  }
  return layout;
}

Result<std::optional<NpmPreflightLayout>> locate_npm_package(const NpmInstallation& npm) {
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!::GetFileAttributesExW(npm.npm_package_root.c_str(), GetFileExInfoStandard, &data)) {
    return std::unexpected(Error(PlatformError::last_error()));
  }
  // The attributes are those of the path itself, not of a link's target, so this test must use the
  // path as given; the canonical path below would have the link resolved away.
  if ((data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    return std::unexpected(Error("The npm platform package is a link or junction; update it manually with npm"));
  }
  auto root = run_npm_captured(npm, {L"root", L"--global"});
  if (!root) return std::unexpected(root.error());
  if (root->exit_code != 0) return std::unexpected(Error("Could not identify the global npm installation"));
  auto printed = decode_utf8(root->out);
  if (!printed) return std::unexpected(printed.error());
  const Path global_modules = canonical_or_self(Path(widen(trim_ascii_whitespace(*printed))));
  const Path package_root = canonical_or_self(npm.npm_package_root);
  const Path launcher_grandparent = npm.npm_launcher_path.parent_path().parent_path();
  // The product folder is two levels above the launcher: `cli\bin\x.js` gives `cli`. The parent of
  // a root is the root itself, so equal paths mean there were not two levels to climb.
  if (launcher_grandparent.empty() || launcher_grandparent == npm.npm_launcher_path.parent_path()) {
    return std::unexpected(Error("Invalid npm launcher path"));
  }
  const Path product_from_launcher = canonical_or_self(launcher_grandparent);

  const std::wstring folder = package_root.filename().native();
  if (package_root.parent_path().filename().native() != L"@brinkmoor" || !is_platform_folder_name(folder)) {
    return std::unexpected(Error("Unknown platform package path: " + shown(package_root)));
  }
  NpmPreflightLayout layout;
  layout.platform_package = "@brinkmoor/" + narrow(folder);
  layout.hoisted_root = global_modules / L"@brinkmoor" / folder;
  const Path product = global_modules / L"@brinkmoor" / L"cli";
  layout.nested_root = product / L"node_modules" / L"@brinkmoor" / folder;
  // The hoisted place is enough by itself. The nested one also needs the launcher to belong to the
  // product package in this npm's global folder.
  if (same_components(package_root, layout.hoisted_root) ||
      (same_components(product_from_launcher, product) && same_components(package_root, layout.nested_root))) {
    return std::optional<NpmPreflightLayout>(std::move(layout));
  }
  return std::optional<NpmPreflightLayout>();
}

// Only a CR directly before an LF is dropped. `a=1\r\nb=2\r\n` becomes `a=1\nb=2`, so the style of
// line ends does not change the digest.
std::string normalize_npm_config_text(std::string_view output) {
  std::string text;
  for (size_t i = 0; i < output.size(); ++i) {
    if (output[i] == '\r' && i + 1 < output.size() && output[i + 1] == '\n') continue;
    text += output[i];
  }
  return std::string(trim_ascii_whitespace(text));
}

// The key must equal everything before the first `=`, so `registry` does not match a
// `@brinkmoor:registry` line, and a value may itself contain `=`.
Result<std::string> npm_config_value(std::string_view text, std::string_view key) {
  while (!text.empty()) {
    const size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    const size_t equals = line.find('=');
    if (equals != std::string_view::npos && line.substr(0, equals) == key && equals + 1 < line.size()) {
      return std::string(line.substr(equals + 1));
    }
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return std::unexpected(Error("Could not resolve the global npm configuration"));
}

Result<NpmGlobalConfig> read_npm_global_config(const NpmInstallation& npm, std::string_view expected_sha256) {
  // The digest covers this whole output, so other keys or another order would no longer match the
  // requests' digests.
  auto run = run_npm_captured(npm, {L"config", L"get", L"registry", L"cache", L"prefix", L"@brinkmoor:registry",
                                    L"--global"});
  if (!run) return std::unexpected(run.error());
  if (run->exit_code != 0) {
    return std::unexpected(Error("Could not resolve the global npm registry, cache and prefix"));
  }
  auto decoded = decode_utf8(run->out);
  if (!decoded) return std::unexpected(decoded.error());
  const std::string text = normalize_npm_config_text(*decoded);
  auto digest = sha256(text);
  if (!digest) return std::unexpected(Error(digest.error()));
  // Compared before any value is parsed, so the settings come only from text that matches the
  // request. The expected digest must be in lower case.
  if (hex_lower(*digest) != expected_sha256) {
    return std::unexpected(
        Error("The global npm registry, cache or prefix changed after download; retry the update"));
  }
  NpmGlobalConfig config;
  for (const auto& [key, value] : {std::pair{"registry", &config.registry},
                                   std::pair{"@brinkmoor:registry", &config.scoped_registry},
                                   std::pair{"cache", &config.cache}, std::pair{"prefix", &config.prefix}}) {
    auto found = npm_config_value(text, key);
    if (!found) return std::unexpected(found.error());
    *value = std::move(*found);
  }
  // npm prints `undefined` for an unset key. The general registry applies then, and storing it
  // keeps that word from being passed on as a registry.
  if (config.scoped_registry == "undefined") config.scoped_registry = config.registry;
  return config;
}

// The request must hold an npm installation; `std::get` throws otherwise.
Result<void> install_with_npm(UpdateRequest& request, const NpmPreflightLayout& layout) {
  auto& npm = std::get<NpmInstallation>(request.installation);
  // Comes before npm touches the package folder; a failure here ends the update with npm not
  // started.
  if (auto prepared = prepare_install(npm.npm_package_root); !prepared) return std::unexpected(Error(prepared.error()));

  const std::wstring version = widen(request.version);
  PreparedCommand command = npm_command(npm, {L"install", L"--global", L"--prefer-offline", L"--no-audit",
                                               L"--no-fund", L"@brinkmoor/cli@" + version,
                                               widen(layout.platform_package) + L"@" + version});
  // npm reads `npm_config_*` variables as settings that outrank its npmrc files, so an edit to
  // those files since the preflight does not redirect this run.
  if (layout.config) {
    command.env.set(L"npm_config_registry", widen(layout.config->registry));
    command.env.set(L"npm_config_cache", widen(layout.config->cache));
    command.env.set(L"npm_config_prefix", widen(layout.config->prefix));
    command.env.set(L"npm_config_@brinkmoor:registry", widen(layout.config->scoped_registry));
  }
  auto log = attach_child_log(command, request.status_path, L"npm-install.log", false);
  if (!log) return std::unexpected(log.error());
  auto ran = run_install_command(command, "npm update");
  log->handle.reset();
  if (!ran) return std::unexpected(Error(ran.error().message() + summarize_child_log(log->path, true)));

  // npm may nest or hoist the package regardless of where it was before. Without a nested
  // `package.json` the hoisted folder is assumed, and the verification below settles it.
  const Path root = is_existing_file(layout.nested_root / L"package.json") ? layout.nested_root : layout.hoisted_root;
  npm.npm_package_root = Path(simplify_verbatim_path(root.native()));
  if (auto verified = verify_installed_distribution(distribution_record_path(npm.npm_package_root), request.version, "npm");
      !verified) {
    return std::unexpected(Error("npm update did not replace the platform package at " + shown(npm.npm_package_root) +
                                 ": " + verified.error().message()));
  }
  return {};
}

}  // namespace brinkmoor::updater
