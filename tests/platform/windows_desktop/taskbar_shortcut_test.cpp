/*
 * Checks the life of a Start menu shortcut: it is created, refreshed, retargeted, removed, and
 * refused when it isn't the program's own. The fixture lays out an installation and a desktop
 * application under a temporary folder, then registers itself as the observer that records
 * property writes and shell notifications. Tests pass through paths(), which picks the target from
 * the files then in the bin folder, and on to ensure or remove. Results are read back from the
 * link, the cached icon and the owner record. That record is the shared thread: its lines hold the
 * target, the shortcut path, the link's digest and the icon's digest, and a test that edits one
 * shows what the ownership check relies on.
 */
#include "platform/windows_desktop/taskbar_shortcut.h"

#include <windows.h>
#include <objbase.h>
#include <shlobj.h>
#include <shobjidl.h>

#include <functional>

#include <gtest/gtest.h>

#include "platform/crypto.h"
#include "platform/environment.h"
#include "platform/handle.h"
#include "platform/text.h"
#include "support/linux_peer.h"
#include "support/test_support.h"
#include "support/scoped_env.h"
#include "support/saved_link.h"

namespace brinkmoor {
namespace {

using testing::read_file;
using testing::TempDir;
using testing::write_file;

// Gives the form that the record's digest lines use: the prefix "sha256:" and then the hash in
// lower-case hex. Tests compare it with those lines as plain text.
std::string digest_of_bytes(std::string_view bytes) { return "sha256:" + hex_lower(sha256(bytes).value()); }

// Splits at newlines and keeps what follows the last one, so "a\nb" gives two lines, "a\n" gives
// "a" and an empty line, and empty text gives one empty line. A carriage return stays on its line.
// Callers index the result directly, so the text must have enough lines.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (;;) {
    const size_t end = text.find('\n', start);
    lines.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) return lines;
    start = end + 1;
  }
}

using testing::load_link;

// Its members are public because the tampering lambdas below reach them through a
// TaskbarShortcutTest reference, which protected access would not allow from inside a derived test
// class.
class TaskbarShortcutTest : public ::testing::Test, public TaskbarShortcutObserver {
 public:
  void SetUp() override {
    // The cache folder is derived from this variable, so it has to point into the temporary folder
    // before any test computes its paths; otherwise the tests would write to the user's real
    // profile.
    env_.set(L"LOCALAPPDATA", (dir_ / L"local").native());
    bin_ = dir_ / L"install" / L"bin";
    std::filesystem::create_directories(bin_);
    write_file(bin_ / L"brinkmoor.exe", "MZ launcher");
    // With this program present paths() chooses it as the target. Tests that need the launcher as
    // target delete it first.
    write_file(bin_ / L"brinkmoor-start.exe", "MZ start");
    desktop_exe_ = dir_ / L"Vexal" / L"app" / L"Parlune.exe";
    std::filesystem::create_directories(desktop_exe_.parent_path() / L"resources");
    write_file(desktop_exe_, "MZ desktop");
    // The icon goes into the resources folder next to the desktop program, so that folder must
    // exist by now.
    set_icon(kLightIcon);
    start_menu_ = dir_ / L"roaming" / L"Start Menu" / L"Programs";
    set_taskbar_shortcut_observer(this);
  }
  // The observer is a raw pointer to this fixture, and gtest destroys the fixture after TearDown.
  // Clearing it here keeps later calls from reaching a dead object.
  void TearDown() override { set_taskbar_shortcut_observer(nullptr); }

  // Each commit replaces the stored list, so properties_ describes the latest one. The span is
  // copied because the test reads the values after the call has returned.
  void properties_committed(std::span<const ShortcutPropertyWrite> writes) override {
    properties_.assign(writes.begin(), writes.end());
  }
  // Notifications accumulate in call order across ensure and remove. A test that counts them for
  // one step clears the list before that step.
  void shell_notified(LONG event, const Path& path) override { notifications_.emplace_back(event, path); }

  void set_icon(std::string_view bytes) {
    write_file(desktop_exe_.parent_path() / L"resources" / L"parlune-app-light.ico", bytes);
  }

  // Computes the paths anew on each call, so a program added to or removed from the bin folder
  // since the last call changes the target. On failure the test is marked failed but goes on with
  // empty paths, because EXPECT does not return; the error is read only in that case.
  TaskbarShortcutPaths paths(std::optional<NpmShortcutTarget> npm = std::nullopt) {
    auto made = taskbar_shortcut_paths(start_menu_, bin_ / L"brinkmoor.exe", std::move(npm));
    EXPECT_TRUE(made) << made.error().to_string();
    return made.value_or(TaskbarShortcutPaths{});
  }

  PlatformResult<void> ensure(const TaskbarShortcutPaths& p) { return ensure_taskbar_shortcut(p, desktop_exe_); }

  // The expected locations are spelled out here by hand, not taken from the computed paths, so
  // that a change of name or folder shows up as a failure.
  [[nodiscard]] Path shortcut() const { return start_menu_ / L"Parlune (brinkmoor).lnk"; }
  [[nodiscard]] Path cache() const { return dir_ / L"local" / L"brinkmoor" / L"desktop-taskbar"; }
  [[nodiscard]] std::string owner() const { return read_file(cache() / L"owner"); }

  std::vector<std::wstring> cache_entries() const {
    std::vector<std::wstring> names;
    std::error_code ec;
    // With an error code the iterator starts at its end when the folder can't be opened, so a
    // missing cache gives an empty list instead of an exception.
    for (const auto& entry : std::filesystem::directory_iterator(cache(), ec)) names.push_back(entry.path().filename());
    // Directory order is unspecified. Sorting lets tests compare against a fixed list, with
    // desktop.ico before owner.
    std::sort(names.begin(), names.end());
    return names;
  }

  // The length is given explicitly because the data starts with a zero byte, where a plain literal
  // would end at once: 4 header bytes and 10 of text make 14.
  static constexpr std::string_view kLightIcon{"\x00\x00\x01\x00" "light icon", 14};
  // The literal is split because "d" is a hex digit and would otherwise be read as part of the
  // last escape. It has the same length as the light icon, so a change between the two can't be
  // noticed by size alone.
  static constexpr std::string_view kDarkIcon{"\x00\x00\x01\x00" "dark icon!", 14};

  ScopedEnv env_;
  TempDir dir_;
  Path bin_;
  Path desktop_exe_;
  Path start_menu_;
  std::vector<ShortcutPropertyWrite> properties_;
  std::vector<std::pair<LONG, Path>> notifications_;
};

TEST_F(TaskbarShortcutTest, ComputesWhereEverythingLives) {
  const TaskbarShortcutPaths with_start = paths(NpmShortcutTarget{dir_ / L"node.exe", dir_ / L"w.js"});
  EXPECT_EQ(with_start.shortcut, shortcut());
  EXPECT_EQ(with_start.cache, cache());
  EXPECT_EQ(with_start.target, bin_ / L"brinkmoor-start.exe");
  // The npm pair was passed in but is dropped, since the start program needs neither Node nor the
  // wrapper.
  EXPECT_FALSE(with_start.npm);

  // A verbatim launcher path loses its prefix; without the start program the launcher is the
  // target and the npm pair stays.
  std::filesystem::remove(bin_ / L"brinkmoor-start.exe");
  auto verbatim = taskbar_shortcut_paths(start_menu_, Path(L"\\\\?\\" + (bin_ / L"brinkmoor.exe").native()),
                                         NpmShortcutTarget{dir_ / L"node.exe", dir_ / L"w.js"});
  ASSERT_TRUE(verbatim);
  EXPECT_EQ(verbatim->target, bin_ / L"brinkmoor.exe");
  ASSERT_TRUE(verbatim->npm);
  EXPECT_EQ(verbatim->npm->node, dir_ / L"node.exe");

  // An empty value and a relative one are refused with the same text as a missing folder: the
  // cache needs an absolute base.
  for (const std::wstring value : {L"", L"relative\\local"}) {
    SCOPED_TRACE(narrow(value));
    // Declared inside the loop so that each value is set in a scope of its own.
    ScopedEnv local;
    local.set(L"LOCALAPPDATA", value);
    auto refused = taskbar_shortcut_paths(start_menu_, bin_ / L"brinkmoor.exe", std::nullopt);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().to_string(), "LOCALAPPDATA is unavailable");
  }
  ScopedEnv unset;
  unset.unset(L"LOCALAPPDATA");
  EXPECT_FALSE(taskbar_shortcut_paths(start_menu_, bin_ / L"brinkmoor.exe", std::nullopt));
}

TEST_F(TaskbarShortcutTest, CreatesTheShortcutWithItsCacheAndOwnerRecord) {
  const TaskbarShortcutPaths p = paths();
  ASSERT_TRUE(ensure(p));

  ASSERT_TRUE(std::filesystem::is_regular_file(shortcut()));
  EXPECT_EQ(cache_entries(), (std::vector<std::wstring>{L"desktop.ico", L"owner"}));
  EXPECT_EQ(read_file(cache() / L"desktop.ico"), kLightIcon);

  // The digest in the record covers the finished link file, so the expected record can be built
  // only from the bytes on disk after ensure has returned. The four lines have no newline after
  // the last.
  const std::string link_bytes = read_file(shortcut());
  EXPECT_EQ(owner(), narrow((bin_ / L"brinkmoor-start.exe").native()) + "\n" + narrow(shortcut().native()) + "\n" +
                         digest_of_bytes(link_bytes) + "\n" + digest_of_bytes(kLightIcon));

  auto saved = load_link(shortcut());
  ASSERT_TRUE(saved);
  EXPECT_EQ(narrow(saved->path), narrow((bin_ / L"brinkmoor-start.exe").native()));
  EXPECT_EQ(narrow(saved->arguments), "");
  // The working directory is the parent of the bin folder, not the folder that holds the target.
  EXPECT_EQ(narrow(saved->working_directory), narrow((dir_ / L"install").native()));
  // The link points at the cached copy of the icon, not at the desktop application's file. That is
  // why a later icon change can leave the link untouched.
  EXPECT_EQ(narrow(saved->icon), narrow((cache() / L"desktop.ico").native()));
  EXPECT_EQ(saved->icon_index, 0);

  // Both the order and the types matter here: std::get throws if a value holds the other
  // alternative. The boolean comes first and the application identifier second, under keys of one
  // property set.
  ASSERT_EQ(properties_.size(), 2u);
  EXPECT_EQ(properties_[0].key.pid, 8u);
  EXPECT_EQ(std::get<bool>(properties_[0].value), true);
  EXPECT_EQ(properties_[1].key.pid, 5u);
  EXPECT_EQ(narrow(std::get<std::wstring>(properties_[1].value)), "com.vaskel.vexal");
  const GUID app_user_model = {0x9F4C2855, 0x9F79, 0x4B39, {0xA8, 0xD0, 0xE1, 0xD4, 0x2D, 0xE1, 0xD5, 0xF3}};
  for (const auto& write : properties_) EXPECT_TRUE(::IsEqualGUID(write.key.fmtid, app_user_model));
  ASSERT_EQ(notifications_.size(), 1u);
  EXPECT_EQ(notifications_[0].first, SHCNE_CREATE);
  EXPECT_EQ(notifications_[0].second, shortcut());
}

TEST_F(TaskbarShortcutTest, HostToolsAgreeWithTheLinkAndTheRecord) {
  ASSERT_TRUE(ensure(paths()));

  std::string why;
  // A Linux process reads the same files with its own tools, so an error shared by this program's
  // link writer and the Windows reader would still be noticed.
  auto peer = testing::LinuxPeer::start(why);
  ASSERT_TRUE(peer) << why;
  const std::string link = testing::unix_path(shortcut());
  ASSERT_FALSE(link.empty());

  const testing::LinuxRun info = peer->run({"/usr/bin/lnkinfo", link});
  ASSERT_EQ(info.code, 0) << info.err;
  const auto fields = testing::lnkinfo_fields(info.out);
  EXPECT_EQ(fields.at("Local path"), narrow((bin_ / L"brinkmoor-start.exe").native()));
  EXPECT_EQ(fields.at("Icon location"), narrow((cache() / L"desktop.ico").native()));
  // The start program takes no arguments, and the tool then reports no such field at all, so the
  // test looks for its absence and not for an empty value.
  EXPECT_EQ(fields.count("Command line arguments"), 0u) << info.out;

  const testing::LinuxRun sum = peer->run({"/usr/bin/sha256sum", link});
  ASSERT_EQ(sum.code, 0) << sum.err;
  // sha256sum prints 64 hex digits followed by the file name. The length is checked first so that
  // the digest can be cut out of the output.
  ASSERT_GE(sum.out.size(), 64u);
  EXPECT_EQ(lines_of(owner())[2], "sha256:" + sum.out.substr(0, 64));
}

TEST_F(TaskbarShortcutTest, AnUnchangedEntryIsLeftAlone) {
  const TaskbarShortcutPaths p = paths();
  ASSERT_TRUE(ensure(p));
  const std::string link = read_file(shortcut());
  const std::string record = owner();
  // The write time is kept because a rewrite with identical bytes would pass the content checks
  // below; an equal time shows that the record was not written again.
  const auto written = std::filesystem::last_write_time(cache() / L"owner");
  // Both lists still hold the events of the first ensure. Once they are cleared, anything in them
  // comes from the second call.
  notifications_.clear();
  properties_.clear();

  ASSERT_TRUE(ensure(p));
  EXPECT_EQ(read_file(shortcut()), link);
  EXPECT_EQ(owner(), record);
  EXPECT_EQ(std::filesystem::last_write_time(cache() / L"owner"), written);
  EXPECT_EQ(cache_entries(), (std::vector<std::wstring>{L"desktop.ico", L"owner"}));
  EXPECT_TRUE(notifications_.empty());
  EXPECT_TRUE(properties_.empty());
}

TEST_F(TaskbarShortcutTest, AChangedIconRewritesTheCacheButNotTheShortcut) {
  const TaskbarShortcutPaths p = paths();
  ASSERT_TRUE(ensure(p));
  const std::string link = read_file(shortcut());
  const std::vector<std::string> before = lines_of(owner());
  notifications_.clear();

  set_icon(kDarkIcon);
  ASSERT_TRUE(ensure(p));
  // The link names the cached icon by path, so new bytes under the same path need no new link. Its
  // digest on the third record line therefore stays valid, and the fourth line alone changes.
  EXPECT_EQ(read_file(shortcut()), link);
  EXPECT_EQ(read_file(cache() / L"desktop.ico"), kDarkIcon);
  EXPECT_EQ(lines_of(owner()),
            (std::vector<std::string>{before[0], before[1], before[2], digest_of_bytes(kDarkIcon)}));
  EXPECT_EQ(cache_entries(), (std::vector<std::wstring>{L"desktop.ico", L"owner"}));
  ASSERT_EQ(notifications_.size(), 1u);
  // The shell gets an update for the existing item, not a delete and a create as when the target
  // moves.
  EXPECT_EQ(notifications_[0].first, SHCNE_UPDATEITEM);
  // The link, the icon and the rewritten record must agree again, or the next ensure would refuse
  // the program's own shortcut.
  EXPECT_TRUE(check_shortcut_ownership(p));
}

TEST_F(TaskbarShortcutTest, AnInterruptedIconUpdateIsFinishedOrAccepted) {
  const TaskbarShortcutPaths p = paths();
  ASSERT_TRUE(ensure(p));
  const std::vector<std::string> lines = lines_of(owner());
  // As left between the two record writes: new digest on line 4, the old one after it.
  const std::string two_digests =
      lines[0] + "\n" + lines[1] + "\n" + lines[2] + "\n" + digest_of_bytes(kDarkIcon) + "\n" + lines[3];

  // The old icon is still cached: the update runs again and ends with a one-digest record.
  write_file(cache() / L"owner", two_digests);
  set_icon(kDarkIcon);
  ASSERT_TRUE(ensure(p));
  EXPECT_EQ(read_file(cache() / L"desktop.ico"), kDarkIcon);
  EXPECT_EQ(lines_of(owner()), (std::vector<std::string>{lines[0], lines[1], lines[2], digest_of_bytes(kDarkIcon)}));

  // The new icon is already cached: the entry is current and the record stays as it is.
  write_file(cache() / L"owner", two_digests);
  notifications_.clear();
  ASSERT_TRUE(ensure(p));
  EXPECT_EQ(owner(), two_digests);
  EXPECT_TRUE(notifications_.empty());

  // A cached icon that matches neither digest is someone else's.
  write_file(cache() / L"desktop.ico", "\x00\x00\x01\x00" "other");
  auto refused = ensure(p);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(),
            "Refusing to change an unmanaged or modified shortcut: " + narrow(shortcut().native()));
}

TEST_F(TaskbarShortcutTest, RefusesShortcutsItDidNotMakeOrThatChanged) {
  const std::string refusal = "Refusing to change an unmanaged or modified shortcut: " + narrow(shortcut().native());
  struct Case {
    const char* name;
    // Brings the shortcut and its cache into the state under test. An ASSERT in one of these
    // lambdas leaves the lambda and not the test, so the loop would still run on after it.
    std::function<void(TaskbarShortcutTest&)> tamper;
  };
  const Case cases[] = {
      {"foreign shortcut without a cache",
       [](TaskbarShortcutTest& t) {
         std::filesystem::create_directories(t.start_menu_);
         write_file(t.shortcut(), "someone else's link");
       }},
      {"edited shortcut",
       [](TaskbarShortcutTest& t) {
         ASSERT_TRUE(t.ensure(t.paths()));
         write_file(t.shortcut(), read_file(t.shortcut()) + "x");
       }},
      {"record of another installation",
       [](TaskbarShortcutTest& t) {
         ASSERT_TRUE(t.ensure(t.paths()));
         std::vector<std::string> lines = lines_of(t.owner());
         lines[0] = "C:\\elsewhere\\bin\\brinkmoor-start.exe";
         write_file(t.cache() / L"owner", lines[0] + "\n" + lines[1] + "\n" + lines[2] + "\n" + lines[3]);
       }},
      {"record for another shortcut name",
       [](TaskbarShortcutTest& t) {
         ASSERT_TRUE(t.ensure(t.paths()));
         std::vector<std::string> lines = lines_of(t.owner());
         write_file(t.cache() / L"owner", lines[0] + "\n" + lines[1] + "x\n" + lines[2] + "\n" + lines[3]);
       }},
      {"truncated record",
       [](TaskbarShortcutTest& t) {
         ASSERT_TRUE(t.ensure(t.paths()));
         std::vector<std::string> lines = lines_of(t.owner());
         write_file(t.cache() / L"owner", lines[0] + "\n" + lines[1] + "\n" + lines[2]);
       }},
      {"replaced cached icon",
       [](TaskbarShortcutTest& t) {
         ASSERT_TRUE(t.ensure(t.paths()));
         write_file(t.cache() / L"desktop.ico", kDarkIcon);
       }},
      {"leftover staged link that differs",
       [](TaskbarShortcutTest& t) {
         ASSERT_TRUE(t.ensure(t.paths()));
         write_file(t.cache() / L"staged.lnk", "other");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    // Each case starts with no shortcut and no cache. Otherwise the ensure inside the next
    // tampering step would itself be refused because of the previous case.
    std::filesystem::remove_all(cache(), ec);
    std::filesystem::remove(shortcut(), ec);
    c.tamper(*this);
    // The state after the tampering is kept here, to show below that a refusal changes nothing.
    const std::string link = read_file(shortcut());
    const std::vector<std::wstring> entries = cache_entries();
    const std::string record = owner();

    // A different source icon gives ensure real work to do, so success can't come from finding
    // everything up to date. In the replaced icon case the cached copy now even equals the source,
    // yet it is refused because the record holds the light digest.
    set_icon(kDarkIcon);
    auto ensured = ensure(paths());
    ASSERT_FALSE(ensured);
    EXPECT_TRUE(ensured.error().is(PlatformError::Kind::Invalid));
    EXPECT_EQ(ensured.error().to_string(), refusal);
    auto removed = remove_taskbar_shortcut(paths());
    ASSERT_FALSE(removed);
    EXPECT_EQ(removed.error().to_string(), refusal);
    // The next case must install with the light icon again; its dark replacement would otherwise
    // be no change.
    set_icon(kLightIcon);

    EXPECT_EQ(read_file(shortcut()), link);
    EXPECT_EQ(cache_entries(), entries);
    EXPECT_EQ(owner(), record);
  }
}

TEST_F(TaskbarShortcutTest, RetargetsFromTheLauncherToTheStartProgram) {
  std::filesystem::remove(bin_ / L"brinkmoor-start.exe");
  const TaskbarShortcutPaths launcher = paths();
  ASSERT_EQ(launcher.target, bin_ / L"brinkmoor.exe");
  ASSERT_TRUE(ensure(launcher));
  auto saved = load_link(shortcut());
  ASSERT_TRUE(saved);
  EXPECT_EQ(narrow(saved->path), narrow((bin_ / L"brinkmoor.exe").native()));
  EXPECT_EQ(narrow(saved->arguments), "--start-menu");

  // Adding the program is enough to switch the target: the next paths() call returns it in place
  // of the launcher.
  write_file(bin_ / L"brinkmoor-start.exe", "MZ start");
  const TaskbarShortcutPaths start = paths();
  auto owned = check_shortcut_ownership(start);
  ASSERT_TRUE(owned);
  // Ownership still holds although the recorded target is the launcher, because both programs
  // belong to the same bin folder. The flag tells ensure that the link must be rebuilt.
  EXPECT_TRUE(owned->target_moved);
  notifications_.clear();
  ASSERT_TRUE(ensure(start));

  saved = load_link(shortcut());
  ASSERT_TRUE(saved);
  EXPECT_EQ(narrow(saved->path), narrow((bin_ / L"brinkmoor-start.exe").native()));
  EXPECT_EQ(narrow(saved->arguments), "");
  EXPECT_EQ(lines_of(owner())[0], narrow((bin_ / L"brinkmoor-start.exe").native()));
  EXPECT_EQ(lines_of(owner())[2], digest_of_bytes(read_file(shortcut())));
  // A moved target replaces the shortcut, so the shell hears of a deletion and then a creation, in
  // that order.
  ASSERT_EQ(notifications_.size(), 2u);
  EXPECT_EQ(notifications_[0].first, SHCNE_DELETE);
  EXPECT_EQ(notifications_[1].first, SHCNE_CREATE);
}

TEST_F(TaskbarShortcutTest, ComparesTheRecordedTargetByComponents) {
  ASSERT_TRUE(ensure(paths()));
  const std::vector<std::string> lines = lines_of(owner());
  const std::string folder = narrow(bin_.native());
  struct Case {
    std::string recorded;
    bool accepted;
    bool moved;
  };
  // Both spellings name the same components as the real path: the "." and the doubled separator
  // drop out, and either kind of slash separates. The comparison is not a plain text one.
  std::string slashed = folder + "/./brinkmoor-start.exe";
  std::string doubled = folder + "\\\\brinkmoor-start.exe";
  // The folder must match and the file must be one of the two known programs. Letter case counts,
  // so BRINKMOOR.EXE is refused where brinkmoor.exe is accepted as a moved target.
  const Case cases[] = {
      {slashed, true, false},
      {doubled, true, false},
      {folder + "\\brinkmoor.exe", true, true},
      {folder + "\\BRINKMOOR.EXE", false, false},
      {folder + "\\other.exe", false, false},
      {narrow(dir_.path().native()) + "\\brinkmoor-start.exe", false, false},
      {"", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.recorded);
    // The other lines keep their valid values, so the outcome depends on the target alone. The
    // first two end in a carriage return and newline and the third in a bare newline, which the
    // reader must both accept.
    write_file(cache() / L"owner", c.recorded + "\r\n" + lines[1] + "\r\n" + lines[2] + "\n" + lines[3]);
    auto owned = check_shortcut_ownership(paths());
    ASSERT_EQ(owned.has_value(), c.accepted);
    if (owned) {
      EXPECT_EQ(owned->target_moved, c.moved);
    }
  }
}

TEST_F(TaskbarShortcutTest, RemovesTheEntryWithItsCache) {
  const TaskbarShortcutPaths p = paths();
  // Nothing installed is a success with the value false, not an error; true means that something
  // was removed.
  EXPECT_EQ(remove_taskbar_shortcut(p).value(), false);

  ASSERT_TRUE(ensure(p));
  notifications_.clear();
  EXPECT_EQ(remove_taskbar_shortcut(p).value(), true);
  EXPECT_FALSE(std::filesystem::exists(shortcut()));
  EXPECT_FALSE(std::filesystem::exists(cache()));
  ASSERT_EQ(notifications_.size(), 1u);
  EXPECT_EQ(notifications_[0].first, SHCNE_DELETE);
  EXPECT_EQ(notifications_[0].second, shortcut());
  EXPECT_EQ(remove_taskbar_shortcut(p).value(), false);

  // An orphaned cache: the user deleted the shortcut. Ensure puts it back; remove clears it.
  ASSERT_TRUE(ensure(p));
  std::filesystem::remove(shortcut());
  ASSERT_TRUE(ensure(p));
  EXPECT_TRUE(std::filesystem::exists(shortcut()));
  // The recreated link has to be matched by its record, whatever bytes the new file contains.
  EXPECT_EQ(lines_of(owner())[2], digest_of_bytes(read_file(shortcut())));
  std::filesystem::remove(shortcut());
  // With the shortcut gone the cache alone still counts as something removed.
  EXPECT_EQ(remove_taskbar_shortcut(p).value(), true);
  EXPECT_FALSE(std::filesystem::exists(cache()));
}

TEST_F(TaskbarShortcutTest, KeepsForeignFilesInTheCacheFolder) {
  const TaskbarShortcutPaths p = paths();
  ASSERT_TRUE(ensure(p));
  write_file(cache() / L"notes.txt", "mine");

  auto removed = remove_taskbar_shortcut(p);
  ASSERT_FALSE(removed);
  // The failed folder deletion is carried as the source of the error, which is where the system
  // code is found.
  ASSERT_NE(removed.error().source(), nullptr);
  EXPECT_EQ(removed.error().source()->os_code(), std::optional<uint32_t>(ERROR_DIR_NOT_EMPTY));
  // The cached icon is gone but the record survives next to the foreign file, since the folder
  // could not be removed.
  EXPECT_EQ(cache_entries(), (std::vector<std::wstring>{L"notes.txt", L"owner"}));
}

TEST_F(TaskbarShortcutTest, AnNpmInstallationRunsNodeWithTheWrapper) {
  // Without the start program the npm pair is kept, so Node becomes the link's target.
  std::filesystem::remove(bin_ / L"brinkmoor-start.exe");
  const Path node = dir_ / L"node" / L"node.exe";
  // The space in the folder name matters: the wrapper path must be quoted in the arguments to
  // reach Node as one argument.
  const Path wrapper = dir_ / L"npm root" / L"brinkmoor.js";
  std::filesystem::create_directories(node.parent_path());
  std::filesystem::create_directories(wrapper.parent_path());
  write_file(node, "MZ node");
  write_file(wrapper, "// wrapper");

  const TaskbarShortcutPaths npm = paths(NpmShortcutTarget{node, wrapper});
  ASSERT_TRUE(ensure(npm));
  auto saved = load_link(shortcut());
  ASSERT_TRUE(saved);
  EXPECT_EQ(narrow(saved->path), narrow(node.native()));
  EXPECT_EQ(narrow(saved->arguments), "\"" + narrow(wrapper.native()) + "\" --start-menu");
  EXPECT_EQ(narrow(saved->working_directory), narrow((dir_ / L"install").native()));
  const std::vector<std::string> lines = lines_of(owner());
  ASSERT_EQ(lines.size(), 5u);
  // The first line names the launcher although the link runs Node, so the installation is still
  // recognised by its bin folder. The fifth line holds the Node and wrapper paths, separated by a
  // tab.
  EXPECT_EQ(lines[0], narrow((bin_ / L"brinkmoor.exe").native()));
  EXPECT_EQ(lines[4], "npm:" + narrow(node.native()) + "\t" + narrow(wrapper.native()));
  ASSERT_TRUE(ensure(npm));

  // The record says that this entry was made through npm, so a call without the pair is turned
  // away instead of replacing Node with the launcher.
  auto plain = ensure(paths());
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error().to_string(), "Run brinkmoor through its npm wrapper");

  // Another wrapper reinstalls the shortcut with the new line.
  const Path other = dir_ / L"npm root" / L"other.js";
  write_file(other, "// other");
  ASSERT_TRUE(ensure(paths(NpmShortcutTarget{node, other})));
  EXPECT_EQ(lines_of(owner())[4], "npm:" + narrow(node.native()) + "\t" + narrow(other.native()));

  // One pair names a Node program that does not exist, the other a wrapper by relative path. Both
  // give the same refusal.
  for (const NpmShortcutTarget& missing : {NpmShortcutTarget{dir_ / L"none.exe", wrapper},
                                           NpmShortcutTarget{node, Path(L"brinkmoor.js")}}) {
    auto refused = ensure(paths(missing));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().to_string(), "Missing npm Node or wrapper");
  }
}

TEST_F(TaskbarShortcutTest, RefusesABadDesktopIcon) {
  const TaskbarShortcutPaths p = paths();
  // The first icon ends before the four header bytes are complete; the second is long enough but
  // starts with a PNG signature.
  for (const std::string_view icon : {std::string_view("\x00\x00\x01", 3), std::string_view("\x89PNG\r\n", 6)}) {
    set_icon(icon);
    auto refused = ensure(p);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().to_string(), "Invalid Desktop icon");
  }
  std::filesystem::remove(desktop_exe_.parent_path() / L"resources" / L"parlune-app-light.ico");
  auto missing = ensure(p);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is(PlatformError::Kind::Io));
  // Checked after all three failures: the icon is read and judged before anything is created, so
  // no half-made entry stays behind.
  EXPECT_FALSE(std::filesystem::exists(shortcut()));
  EXPECT_FALSE(std::filesystem::exists(cache()));
}

TEST_F(TaskbarShortcutTest, ACacheFolderWithoutARecordIsNotTakenOver) {
  // The empty folder has no owner record, so nothing shows that the program made it. It is neither
  // filled nor deleted.
  std::filesystem::create_directories(cache());
  auto refused = ensure(paths());
  ASSERT_FALSE(refused);
  EXPECT_TRUE(std::filesystem::exists(cache()));
}

}  // namespace
}  // namespace brinkmoor
