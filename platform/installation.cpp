/*
 * Finds an installed desktop application and decides which command-line executable to use with it.
 * Discovery takes environment overrides first and otherwise asks the Windows package manager,
 * keeping the highest version. A package goes through resolve_desktop_cli, which weighs the
 * packaged CLI against copies in the per-user cache, while a plain folder goes through
 * inspect_install_root, which reads the version from files and uses the CLI found there. Both
 * routes require the same three files, hash app.asar and end in make_installation. Helpers that
 * read optional version sources return none on failure so the next source can be tried.
 */
#include "platform/installation.h"

#include <windows.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <limits>
#include <vector>

#include "platform/crypto.h"
#include "platform/environment.h"
#include "platform/handle.h"
#include "platform/prepared_command.h"
#include "platform/state_files.h"
#include "platform/text.h"

namespace brinkmoor {
namespace {

constexpr std::string_view kPackageName = "Vaskel.Vexal";
constexpr size_t kTextFileLimit = 1'048'576;

constexpr const char* kLocalAppDataMissing = "LOCALAPPDATA is unavailable; cannot locate the Desktop CLI cache";

std::string shown(const Path& p) { return narrow(p.native()); }

struct FileMetadata {
  DWORD attributes = 0;
  uint64_t last_write = 0;
  bool disk_file = false;

  // Folders also report the disk type, so the attribute test is needed as well; the type test
  // rules out pipes and devices.
  [[nodiscard]] bool regular_file() const { return disk_file && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0; }
};

// Attributes of a file or folder, following links.
PlatformResult<FileMetadata> file_metadata(const Path& path) {
  // Asking for no access rights is enough to query attributes and works on files that others have
  // open. Backup semantics are required for the open to succeed on a folder.
  UniqueHandle handle(::CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!handle) return std::unexpected(PlatformError::last_error());
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(handle.get(), &info)) return std::unexpected(PlatformError::last_error());
  FileMetadata meta;
  meta.attributes = info.dwFileAttributes;
  // Joins the two 32-bit halves into one number so that times compare directly: high 1 and low 5
  // become 4294967301.
  meta.last_write = (static_cast<uint64_t>(info.ftLastWriteTime.dwHighDateTime) << 32) | info.ftLastWriteTime.dwLowDateTime;
  meta.disk_file = ::GetFileType(handle.get()) == FILE_TYPE_DISK;
  return meta;
}

// Every failure, from a missing file to denied access, counts as "not there".
bool is_resource_file(const Path& path) {
  auto meta = file_metadata(path);
  return meta && meta->regular_file();
}

// Looks at the wrapped I/O error, so it matches an operating-system "not found" but not a
// PlatformError whose own kind is NotFound.
bool is_not_found(const PlatformError& error) {
  return error.is(PlatformError::Kind::Io) && error.source() && error.source()->kind() == IoErrorKind::NotFound;
}

bool starts_with_bom(std::string_view text) { return text.starts_with("\xEF\xBB\xBF"); }

// ---- Unicode white space at the ends of a UTF-8 text -------------------------------------------

bool is_unicode_white_space(uint32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
         cp == 0x3000;
}

// The code point that starts at `i` and its length; a malformed byte counts as one non-space unit.
std::pair<uint32_t, size_t> code_point_at(std::string_view s, size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  size_t len = b0 < 0x80 ? 1 : (b0 & 0xE0) == 0xC0 ? 2 : (b0 & 0xF0) == 0xE0 ? 3 : (b0 & 0xF8) == 0xF0 ? 4 : 0;
  // Covers a stray continuation byte, an invalid lead byte and a sequence cut off by the end of
  // the text. The replacement value is not white space, so trimming stops there and leaves the
  // bytes alone.
  if (len == 0 || s.size() - i < len) return {0xFFFD, 1};
  if (len == 1) return {b0, 1};
  // Keeps the payload bits of the lead byte, and the loop adds six bits per following byte. For E3
  // 80 80 the length is 3 and the mask 0x0F, giving 3, then 0xC0, then 0x3000, the ideographic
  // space.
  uint32_t cp = b0 & (0xFF >> (len + 1));
  for (size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return {0xFFFD, 1};
    cp = (cp << 6) | (b & 0x3F);
  }
  return {cp, len};
}

std::string_view trim_unicode_white_space(std::string_view s) {
  // A character is removed whole or not at all, so the result stays a view into the caller's text
  // with no sequence split. Text made only of white space ends up empty.
  while (!s.empty()) {
    const auto [cp, len] = code_point_at(s, 0);
    if (!is_unicode_white_space(cp)) break;
    s.remove_prefix(len);
  }
  while (!s.empty()) {
    // Step back over continuation bytes to the start of the last code point.
    size_t start = s.size() - 1;
    while (start > 0 && s.size() - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    const auto [cp, len] = code_point_at(s, start);
    // The decoded character must end exactly at the end of the text. With a space followed by a
    // stray 0x80, the step back lands on the space, whose length 1 does not reach the end; without
    // this test the stray byte would be cut as if it were the space.
    if (start + len != s.size() || !is_unicode_white_space(cp)) break;
    s.remove_suffix(len);
  }
  return s;
}

std::optional<std::string> manifest_version(const Path& manifest) {
  const auto text = read_bounded_text_file(manifest);
  if (!text) return std::nullopt;
  const size_t identity = text->find("<Identity");
  if (identity == std::string::npos) return std::nullopt;
  constexpr std::string_view kVersion = "Version=";
  const size_t version = text->find(kVersion, identity);
  if (version == std::string::npos) return std::nullopt;
  const size_t quote = version + kVersion.size();
  if (quote >= text->size() || (*text)[quote] != '"') return std::nullopt;
  const size_t end = text->find('"', quote + 1);
  if (end == std::string::npos) return std::nullopt;
  return normalize_version_text(std::string_view(*text).substr(quote + 1, end - quote - 1));
}

std::string folder_version(const Path& install_root, const Path& desktop) {
  for (const Path& manifest : {install_root / L"AppxManifest.xml", desktop / L"AppxManifest.xml"}) {
    if (auto v = manifest_version(manifest)) return *v;
  }
  const Path asar = desktop / L"resources" / L"app.asar";
  if (is_resource_file(asar)) {
    if (auto v = read_asar_package_version(asar)) return *v;
  }
  for (const Path& package_json : {desktop / L"package.json", install_root / L"package.json",
                                   desktop / L"resources" / L"app" / L"package.json",
                                   desktop / L"resources" / L"package.json"}) {
    if (auto text = read_bounded_text_file(package_json)) {
      if (auto v = read_package_json_version(*text)) return *v;
    }
  }
  return "unknown";
}

// ---- The packaged CLI's --version run ------------------------------------------------------------

// Whether the CLI starts and exits with 0 within the limit; a run over the limit is ended.
bool packaged_cli_runs(const Path& cli, std::chrono::milliseconds limit) {
  PreparedCommand command(cli);
  command.arg(L"--version");
  command.std_in = Stdio::null();
  command.std_out = Stdio::null();
  command.std_err = Stdio::null();
  // Together with the null streams this keeps the trial run invisible: no console window appears
  // and the output goes nowhere.
  command.creation_flags = CREATE_NO_WINDOW;
  auto started = start_process(command);
  if (!started) return false;
  // The upper bound stays one below INFINITE so that a huge limit cannot become an endless wait,
  // and a negative limit becomes 0. A limit of 4,320,000,000 ms (50 days) is cut to 4,294,967,294.
  const auto wait_ms = static_cast<DWORD>(std::clamp<int64_t>(limit.count(), 0, INFINITE - 1));
  const DWORD waited = ::WaitForSingleObject(started->process.get(), wait_ms);
  // A failed wait ends up here too, not only a timeout. The second wait, itself limited to five
  // seconds, gives the terminated process time to be gone before the caller goes on.
  if (waited != WAIT_OBJECT_0) {
    ::TerminateProcess(started->process.get(), 1);
    ::WaitForSingleObject(started->process.get(), 5'000);
    return false;
  }
  // Starts as a failure code; the run counts only if the query succeeds and reports 0.
  DWORD code = 1;
  return ::GetExitCodeProcess(started->process.get(), &code) && code == 0;
}

DesktopInstallation make_installation(WindowsPlatformIdentity identity, std::string version, std::string integrity,
                                      Path install_root, Path executable, Path packaged_cli, Path executable_cli) {
  DesktopInstallation installation;
  installation.platform = std::move(identity);
  // The copy has to come before the move on the next line, which empties `version`. The launcher
  // and executable below depend on the same order.
  installation.desktop_build = version;
  installation.desktop_version = std::move(version);
  installation.desktop_asar_integrity = std::move(integrity);
  installation.install_root = std::move(install_root);
  installation.desktop_launcher = executable;
  installation.desktop_executable = std::move(executable);
  installation.packaged_vexal_cli = std::move(packaged_cli);
  installation.executable_vexal_cli = std::move(executable_cli);
  return installation;
}

// LOCALAPPDATA, or none when it is absent or empty.
std::optional<Path> local_app_data() {
  auto value = get_env(L"LOCALAPPDATA");
  if (!value || value->empty()) return std::nullopt;
  return Path(*value);
}

}  // namespace

const AppxActivationIdentity* DesktopInstallation::appx_activation_identity() const {
  // The pointer refers into this object and is valid only while the installation lives unchanged.
  // It is null for another platform's identity and for an installation that came from a plain
  // folder.
  const auto* windows = std::get_if<WindowsPlatformIdentity>(&platform);
  return windows && windows->appx ? &*windows->appx : nullptr;
}

// ---- Discovery -----------------------------------------------------------------------------------

PlatformResult<DesktopInstallation> discover_installation() {
  return discover_installation(appx::create_system_package_manager);
}

PlatformResult<DesktopInstallation> discover_installation(const appx::PackageManagerFactory& packages) {
  static constexpr std::array<const wchar_t*, 6> kProbeVariables = {
      L"BRINKMOOR_PROBE_PACKAGE_NAME",       L"BRINKMOOR_PROBE_PACKAGE_FAMILY",
      L"BRINKMOOR_PROBE_PACKAGE_FULL_NAME",  L"BRINKMOOR_PROBE_APP_USER_MODEL_ID",
      L"BRINKMOOR_PROBE_DESKTOP_VERSION",    L"BRINKMOOR_PROBE_INSTALL_ROOT",
  };
  // The package override is checked first, then the install root variable, then the package
  // manager. Only the first and last need LOCALAPPDATA, because they look in the CLI cache; the
  // folder route does not.
  std::array<std::wstring, 6> probe;
  size_t set = 0;
  for (size_t i = 0; i < kProbeVariables.size(); ++i) {
    // A variable that is present but empty counts as unset, so clearing all six turns the override
    // off.
    if (auto value = get_env(kProbeVariables[i]); value && !value->empty()) {
      probe[i] = std::move(*value);
      ++set;
    }
  }
  if (set == probe.size()) {
    DesktopPackage package{narrow(probe[0]), narrow(probe[1]), narrow(probe[2]),
                           narrow(probe[3]), narrow(probe[4]), Path(probe[5])};
    const auto lad = local_app_data();
    if (!lad) return std::unexpected(PlatformError::not_found(kLocalAppDataMissing));
    return resolve_desktop_cli(package, *lad);
  }
  // A partial override is an error. Falling through would silently pick a different installation
  // from the one the caller began to describe.
  if (set > 0) {
    return std::unexpected(PlatformError::invalid(
        "Gate A installation override must set all package identity, version, and root variables"));
  }
  if (auto root = get_env(L"BRINKMOOR_INSTALL_ROOT"); root && !root->empty()) {
    return inspect_install_root(Path(*root));
  }
  return discover_appx_installation(packages);
}

PlatformResult<DesktopInstallation> discover_appx_installation() {
  return discover_appx_installation(appx::create_system_package_manager);
}

PlatformResult<DesktopInstallation> discover_appx_installation(const appx::PackageManagerFactory& packages) {
  // Package manager failures become Invalid errors with the step and the HRESULT in the text,
  // which leaves NotFound to mean that no matching package exists.
  const auto failed = [](std::string_view context, HRESULT hr) {
    return std::unexpected(PlatformError::invalid_hresult(context, hr));
  };
  auto manager = packages();
  if (!manager) return failed("cannot initialize Windows PackageManager", manager.error());
  auto list = (*manager)->find_packages_for_current_user();
  if (!list) return failed("cannot enumerate current-user AppX packages", list.error());

  std::vector<AppxPackageCandidate> candidates;
  for (;;) {
    auto next = (*list)->next();
    // A failure while stepping through the list ends it there.
    if (!next || !*next) break;
    const appx::Package& package = **next;
    auto identity = package.identity();
    if (!identity) return failed("cannot read AppX package identity", identity.error());
    auto name = (*identity)->name();
    if (!name) return failed("cannot read AppX package name", name.error());
    // Unrelated packages are dropped once their name is known, so their versions, entries and
    // locations are never read. A failure to read an identity or a name still ends discovery,
    // whichever package it belongs to.
    if (narrow(*name) != kPackageName) continue;

    auto version = (*identity)->version();
    if (!version) return failed("cannot read Vexal package version", version.error());
    auto family = (*identity)->family_name();
    if (!family) return failed("cannot read Vexal package family", family.error());
    auto full_name = (*identity)->full_name();
    if (!full_name) return failed("cannot read Vexal package full name", full_name.error());
    auto entries = package.app_list_entries();
    if (!entries) return failed("cannot enumerate Vexal package applications", entries.error());
    auto count = (*entries)->size();
    if (!count) return failed("cannot count Vexal package applications", count.error());
    // With exactly one entry, index 0 below is unambiguous; zero or several entries stop discovery
    // instead of guessing.
    if (*count != 1) {
      return std::unexpected(PlatformError::invalid("Vexal AppX package must expose exactly one application entry"));
    }
    auto aumid = (*entries)->app_user_model_id(0);
    if (!aumid) return failed("cannot read Vexal AppUserModelId", aumid.error());
    auto location = package.installed_location();
    if (!location) return failed("cannot read Vexal install location", location.error());

    const appx::PackageVersion& v = *version;
    std::string version_text = std::to_string(v.major) + "." + std::to_string(v.minor) + "." +
                               std::to_string(v.build) + "." + std::to_string(v.revision);
    candidates.push_back(AppxPackageCandidate{
        v, DesktopPackage{narrow(*name), narrow(*family), narrow(*full_name), narrow(*aumid), std::move(version_text),
                          Path(*location)}});
  }
  if (candidates.empty()) {
    return std::unexpected(
        PlatformError::not_found("official Vaskel.Vexal AppX package is not installed for the current user"));
  }
  // The empty case has returned above, as the selection requires. The reference points into
  // `candidates`, which must stay unchanged while it is in use.
  const AppxPackageCandidate& chosen = select_highest_package_version(candidates);
  const auto lad = local_app_data();
  if (!lad) return std::unexpected(PlatformError::not_found(kLocalAppDataMissing));
  return resolve_desktop_cli(chosen.package, *lad);
}

const AppxPackageCandidate& select_highest_package_version(std::span<const AppxPackageCandidate> candidates) {
  // The span must not be empty, since its first element is taken without a check, and the result
  // refers to the caller's storage.
  const AppxPackageCandidate* best = &candidates.front();
  const auto key = [](const appx::PackageVersion& v) { return std::array{v.major, v.minor, v.build, v.revision}; };
  for (const AppxPackageCandidate& candidate : candidates.subspan(1)) {
    if (!(key(candidate.version) < key(best->version))) best = &candidate;
  }
  return *best;
}

// ---- Installation folders --------------------------------------------------------------------------

PlatformResult<DesktopInstallation> inspect_install_root(const Path& folder) {
  auto canonical = canonicalize(folder);
  if (!canonical) {
    return std::unexpected(PlatformError::not_found("Vexal Desktop directory '" + shown(folder) +
                                                    "' is unavailable: " + canonical.error().to_string()));
  }
  const Path& c = *canonical;
  Path install_root;
  Path desktop;
  // Accepts either the installation root or its app folder. If C:\V\app holds the executable, both
  // C:\V and C:\V\app give the root C:\V and the desktop folder C:\V\app.
  if (is_resource_file(c / L"app" / L"Parlune.exe")) {
    install_root = c;
    desktop = c / L"app";
  } else if (is_resource_file(c / L"Parlune.exe")) {
    // The last-component test is case-sensitive: a folder named App is its own install root.
    install_root = c.filename() == L"app" ? c.parent_path() : c;
    desktop = c;
  } else {
    return std::unexpected(PlatformError::not_found("Vexal Desktop directory '" + shown(c) +
                                                    "' does not contain app/Parlune.exe or Parlune.exe"));
  }
  const Path cli = desktop / L"resources" / L"vexal.exe";
  const Path asar = desktop / L"resources" / L"app.asar";
  // Both files are checked up front so that a half-complete folder gets one clear message instead
  // of a later hashing error.
  if (!is_resource_file(cli) || !is_resource_file(asar)) {
    return std::unexpected(PlatformError::not_found(
        "Vexal Desktop directory '" + shown(c) +
        "' does not contain the required vexal.exe and app.asar resources beside Parlune.exe"));
  }
  std::string version = folder_version(install_root, desktop);
  auto integrity = sha256_file_digest(asar);
  if (!integrity) return std::unexpected(integrity.error());
  const std::string name(kPackageName);
  // There is no activation identity here, so appx_activation_identity returns null for this
  // result. The same CLI path serves as packaged and executable, and unlike the package route it
  // is not started as a test.
  return make_installation(WindowsPlatformIdentity{name, name + "_portable", std::nullopt}, std::move(version),
                           std::move(*integrity), install_root, desktop / L"Parlune.exe", cli, cli);
}

// ---- Packages and the official CLI ---------------------------------------------------------------------

PlatformResult<DesktopInstallation> resolve_desktop_cli(const DesktopPackage& package, const Path& local_app_data,
                                                        std::chrono::milliseconds version_run_limit) {
  auto canonical = canonicalize(package.install_root);
  if (!canonical) {
    return std::unexpected(PlatformError::not_found("Vexal Desktop package '" + shown(package.install_root) +
                                                    "' is unavailable: " + canonical.error().to_string()));
  }
  const Path& c = *canonical;
  const Path executable = c / L"app" / L"Parlune.exe";
  const Path packaged_cli = c / L"app" / L"resources" / L"vexal.exe";
  const Path asar = c / L"app" / L"resources" / L"app.asar";
  // Checks for regular files, so a folder bearing one of these names does not pass. Nothing is
  // hashed or started before all three are present.
  for (const Path& required : {executable, packaged_cli, asar}) {
    if (!is_resource_file(required)) {
      return std::unexpected(PlatformError::not_found(
          "Vexal Desktop package '" + shown(c) +
          "' does not contain the required executable, CLI, and app.asar resources"));
    }
  }

  // An absent cache gives an empty value here and the search goes on. An actual error ends the
  // resolution, even if the packaged CLI could have run.
  auto cached = find_cached_desktop_cli(local_app_data);
  if (!cached) return std::unexpected(cached.error());

  // The order of preference is a cached copy identical to the packaged CLI, then the packaged CLI
  // if its trial run succeeds, then the cached copy even though it differs. If the packaged path
  // cannot be resolved, the cache is the only source left.
  std::optional<Path> chosen;
  if (auto canonical_cli = canonicalize(packaged_cli); !canonical_cli) {
    chosen = *cached;
  } else {
    // A byte-identical cache copy spares starting the packaged CLI at all.
    if (*cached) {
      auto cached_digest = sha256_file_digest(**cached);
      auto packaged_digest = sha256_file_digest(*canonical_cli);
      // A digest that cannot be computed counts as a mismatch, so the packaged CLI still gets its
      // trial run.
      if (cached_digest && packaged_digest && *cached_digest == *packaged_digest) chosen = *cached;
    }
    if (!chosen && packaged_cli_runs(*canonical_cli, version_run_limit)) chosen = *canonical_cli;
    if (!chosen) chosen = *cached;
  }
  if (!chosen) {
    return std::unexpected(PlatformError::not_found(
        "no runnable Vexal CLI was found in the Desktop-managed cache and the packaged CLI could not be executed "
        "directly; launch the official Desktop once to create the cache"));
  }

  auto integrity = sha256_file_digest(asar);
  if (!integrity) return std::unexpected(integrity.error());
  WindowsPlatformIdentity identity{package.package_name, package.package_family_name,
                                   AppxActivationIdentity{package.package_full_name, package.app_user_model_id}};
  // The version comes from the package record and not from files in the folder. The packaged path
  // is stored as built, beside the CLI actually chosen.
  return make_installation(std::move(identity), package.desktop_version, std::move(*integrity), c, executable,
                           packaged_cli, std::move(*chosen));
}

PlatformResult<std::optional<Path>> find_cached_desktop_cli(const Path& local_app_data) {
  const Path cache = local_app_data / L"Vaskel" / L"Vexal" / L"bin";
  auto canonical_cache = canonicalize(cache);
  if (!canonical_cache) {
    // A cache folder that was never created is an ordinary state and gives none; other failures,
    // such as denied access, are reported.
    if (is_not_found(canonical_cache.error())) return std::optional<Path>();
    return std::unexpected(canonical_cache.error());
  }

  // Gathers the file directly in the cache and one per immediate subfolder, without checking yet
  // that they exist. If the listing below cannot be opened, this first entry is still tried.
  std::vector<Path> candidates{cache / L"vexal.exe"};
  WIN32_FIND_DATAW entry{};
  UniqueFindHandle listing(::FindFirstFileExW((cache / L"*").c_str(), FindExInfoBasic, &entry, FindExSearchNameMatch,
                                              nullptr, 0));
  if (listing) {
    do {
      const std::wstring_view name(entry.cFileName);
      if (name == L"." || name == L"..") continue;
      if ((entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) continue;
      // Links and junctions lead outside the cache: not searched.
      if ((entry.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 && IsReparseTagNameSurrogate(entry.dwReserved0)) {
        continue;
      }
      candidates.push_back(cache / name / L"vexal.exe");
    } while (::FindNextFileW(listing.get(), &entry));
  }

  std::optional<CachedCliCandidate> best;
  for (const Path& candidate : candidates) {
    auto kept = check_cached_cli_candidate(candidate, *canonical_cache);
    // One candidate's error fails the whole search, but a candidate that is merely absent or
    // outside the cache comes back as none and is skipped.
    if (!kept) return std::unexpected(kept.error());
    if (!*kept) continue;
    // The newest wins; among equal times the later one.
    if (!best || (*kept)->modified >= best->modified) best = std::move(**kept);
  }
  if (!best) return std::optional<Path>();
  return std::optional<Path>(std::move(best->path));
}

PlatformResult<std::optional<CachedCliCandidate>> check_cached_cli_candidate(const Path& candidate,
                                                                             const Path& canonical_cache) {
  auto meta = file_metadata(candidate);
  // Many subfolders may hold no CLI, so a missing file is not an error. Once the file is known to
  // exist, failing to resolve its path is one.
  if (!meta || !meta->regular_file()) return std::optional<CachedCliCandidate>();
  const uint64_t modified = meta->last_write;
  auto canonical = canonicalize(candidate);
  if (!canonical) return std::unexpected(canonical.error());
  // Whole components: the cache folder followed by a separator.
  std::string folder = path_comparison_key(canonical_cache);
  while (!folder.empty() && folder.back() == '\\') folder.pop_back();
  // Compares the resolved path, which catches a vexal.exe that is itself a link to somewhere else.
  // The added separator keeps a cache ending in "bin" from matching "bin2\vexal.exe".
  if (!path_comparison_key(*canonical).starts_with(folder + "\\")) return std::optional<CachedCliCandidate>();
  return std::optional<CachedCliCandidate>(CachedCliCandidate{modified, std::move(*canonical)});
}

// ---- Digests and version texts ---------------------------------------------------------------------------

PlatformResult<std::string> sha256_file_digest(const Path& path) {
  auto meta = file_metadata(path);
  // An unreadable path becomes NotFound and a folder or device becomes Invalid, each naming the
  // file, while a failure during hashing is passed on as it is.
  if (!meta) {
    return std::unexpected(PlatformError::not_found("Vexal Desktop resource '" + shown(path) +
                                                    "' is unavailable: " + meta.error().to_string()));
  }
  if (!meta->regular_file()) {
    return std::unexpected(PlatformError::invalid("Vexal Desktop resource '" + shown(path) + "' is not a regular file"));
  }
  auto digest = sha256_file(path);
  if (!digest) return std::unexpected(digest.error());
  // The prefix is part of the value, so digests from this function compare with each other as
  // whole strings but not with bare hex.
  return "sha256:" + hex_lower(*digest);
}

std::optional<std::string> normalize_version_text(std::string_view text) {
  const std::string_view v = trim_unicode_white_space(text);
  // The limit counts bytes after trimming, and text that was only white space is refused here.
  if (v.empty() || v.size() > 64) return std::nullopt;
  // A leading digit is required: " 1.2.3-beta+4 " becomes "1.2.3-beta+4", but "v1.2.3" gives none.
  if (v.front() < '0' || v.front() > '9') return std::nullopt;
  for (const char c : v) {
    const bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' ||
                    c == '+' || c == '-';
    if (!ok) return std::nullopt;
  }
  // An all-zero version counts as no version, which lets folder_version go on to its next source.
  if (v == "0.0.0.0") return std::nullopt;
  return std::string(v);
}

std::optional<std::string> read_bounded_text_file(const Path& path) {
  if (!is_resource_file(path)) return std::nullopt;
  auto bytes = read_bounded_file(path, BoundedReadOptions{kTextFileLimit});
  // Rejecting invalid UTF-8 here means callers can search and parse the text without checking its
  // encoding again.
  if (!bytes || !is_valid_utf8(*bytes)) return std::nullopt;
  return std::move(*bytes);
}

std::optional<std::string> read_package_json_version(std::string_view text) {
  // JSON has no byte-order mark, though the parser would skip one.
  if (starts_with_bom(text)) return std::nullopt;
  try {
    const nlohmann::json value = nlohmann::json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
    // With exceptions turned off, a syntax error yields a discarded value, which is not an object
    // and so ends here like an array or a number would. The catch below remains for other
    // failures, such as running out of memory.
    if (!value.is_object()) return std::nullopt;
    const auto version = value.find("version");
    // Only a string is accepted; {"version": 3} gives none and is not converted.
    if (version == value.end() || !version->is_string()) return std::nullopt;
    return normalize_version_text(version->get_ref<const std::string&>());
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace brinkmoor
