/*
 * Checks the inspect command from option parsing to printed output, both inside this process and
 * through the staged launcher. InspectEnv redirects the state folders to temporary ones, and
 * run_capturing swaps the standard output handle around run_inspect_command and reads the text
 * back. The tests hold the two output forms to different rules: JSON records a failed discovery as
 * data and succeeds, while the plain form fails with that error and prints nothing. The last tests
 * build reports directly from hand-filled installations and from a published runtime descriptor.
 */
#include "launcher/installation_report.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "launcher/controller_stand_in.h"
#include "launcher/desktop_attachment.h"
#include "launcher/install_layout.h"
#include "platform/environment.h"
#include "platform/handle.h"
#include "platform/text.h"
#include "support/desktop_install.h"
#include "support/test_support.h"
#include "support/scoped_env.h"

namespace brinkmoor::launcher {
namespace {

using brinkmoor::testing::TempDir;

std::string shown(const Path& p) { return narrow(p.native()); }

// No installation to discover, and state folders of the test's own.
struct InspectEnv {
  brinkmoor::testing::CleanDiscoveryEnv clean;
  TempDir dir;
  ScopedEnv env;
  // The descriptor location follows LOCALAPPDATA, so a launcher already running for the current
  // user cannot show up in the reports. Tests create an InspectEnv before they run the command or
  // publish a descriptor.
  InspectEnv() {
    env.set(L"LOCALAPPDATA", (dir / L"local").native());
    env.set(L"BRINKMOOR_DATA_DIR", (dir / L"data").native());
  }
  // Must match the path that the report derives from LOCALAPPDATA. The file does not exist unless
  // a test publishes it.
  [[nodiscard]] Path descriptor() const { return dir / L"local\\brinkmoor\\desktop-runtime-v1.json"; }
};

// What the command prints on standard output, with its result.
struct Printed {
  Result<void> result;
  std::string out;
};

// Output goes to a file, so nobody has to read while the command runs, however much it prints. The
// inner scope closes the handle before read_file opens the file.
Printed run_capturing(const std::optional<Path>& custom_root, bool json) {
  TempDir dir;
  const Path file = dir / L"stdout.txt";
  Printed printed{{}, {}};
  {
    UniqueHandle out(::CreateFileW(file.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                                   FILE_ATTRIBUTE_NORMAL, nullptr));
    // The standard handle belongs to the whole process, so it is put back before the file handle
    // closes; otherwise later output would go to a closed handle. Only code that asks for the
    // handle during the call is captured, since C runtime streams keep the one they got at
    // startup.
    const HANDLE saved = ::GetStdHandle(STD_OUTPUT_HANDLE);
    ::SetStdHandle(STD_OUTPUT_HANDLE, out.get());
    printed.result = run_inspect_command(custom_root, json);
    ::SetStdHandle(STD_OUTPUT_HANDLE, saved);
  }
  printed.out = brinkmoor::testing::read_file(file);
  return printed;
}

TEST(InspectOptions, JsonAndACustomFolder) {
  // An empty error marks a case that must parse. In the failing cases json and custom are not
  // compared.
  struct Case {
    std::vector<std::string> args;
    bool json;
    std::optional<std::string> custom;
    std::string error;
  };
  // --custom-install takes the next argument whatever it looks like, so "--custom-install --json"
  // yields the path "--json" and leaves json false. When it is repeated the last one wins, here
  // C:\b, and as the final argument it has nothing to take and fails.
  const Case cases[] = {
      {{}, false, std::nullopt, ""},
      {{"--json", "--json"}, true, std::nullopt, ""},
      {{"--custom-install", "C:\\a", "--json", "--custom-install", "C:\\b"}, true, "C:\\b", ""},
      {{"--custom-install", "--json"}, false, "--json", ""},
      {{"--json", "--custom-install"}, false, std::nullopt, "--custom-install requires a path"},
      {{"--json=1"}, false, std::nullopt, "unknown inspect option: --json=1"},
      {{"desktop"}, false, std::nullopt, "unknown inspect option: desktop"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.empty() ? "(none)" : c.args[0] + " ...");
    auto r = parse_inspect_options(c.args);
    if (!c.error.empty()) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), c.error);
      continue;
    }
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->json, c.json);
    EXPECT_EQ(r->custom_install, c.custom ? std::optional<Path>(widen(*c.custom)) : std::nullopt);
  }
  // Parsing accepts any text as a folder; custom_install_root is the step that refuses relative
  // and missing ones.
  EXPECT_EQ(custom_install_root(L"relative").error().message(), "--custom-install must be an absolute path");
  TempDir dir;
  EXPECT_EQ(custom_install_root(dir / L"missing").error().message(),
            "--custom-install '" + shown(dir / L"missing") + "' is not an existing directory");
  EXPECT_EQ(custom_install_root(dir.path()).value(), dir.path());
}

TEST(InspectCommand, JsonWithoutAnInstallationStillSucceeds) {
  InspectEnv env;
  auto printed = run_capturing(std::nullopt, true);
  ASSERT_TRUE(printed.result) << printed.result.error().message();
  ASSERT_TRUE(printed.out.ends_with("}\n")) << printed.out;
  // The first line feed is also the last character, so the whole report is one line. For "{}\n"
  // that would be index 2 of 3 characters.
  EXPECT_EQ(printed.out.find('\n'), printed.out.size() - 1);
  EXPECT_TRUE(printed.out.starts_with("{\"desktop\":null,\"desktopError\":\"")) << printed.out;

  auto report = json::parse_strict(printed.out);
  ASSERT_TRUE(report) << report.error();
  std::vector<std::string> keys;
  for (auto it = report->begin(); it != report->end(); ++it) keys.push_back(it.key());
  // The comparison is exact, so a new top-level field in the report has to be added here in its
  // sorted place.
  EXPECT_EQ(keys, (std::vector<std::string>{"desktop", "desktopError", "launcherExecutable", "launcherVersion",
                                            "runtime", "schemaVersion"}));
  // Discovery runs again in the same environment, so the report is held to the current error text
  // and not to a copy of it.
  const std::string discovery_error = discover_desktop_installation(std::nullopt).error().message();
  EXPECT_EQ((*report)["desktopError"], discovery_error);
  // The command runs inside this process, so the launcher it reports is the test program.
  EXPECT_EQ((*report)["launcherExecutable"], shown(current_executable_path().value()));
  EXPECT_EQ((*report)["launcherVersion"], "0.49.1");
  EXPECT_EQ((*report)["schemaVersion"], 1);
  // The descriptor path is reported even though no file is there; its absence shows only as
  // running false and a null launcherPid.
  EXPECT_EQ(json::dump_compact((*report)["runtime"]),
            "{\"descriptorPath\":" + json::dump_compact(json::Value(shown(env.descriptor()))) +
                ",\"launcherPid\":null,\"running\":false}");

  // The plain form fails with the discovery error and prints nothing.
  auto plain = run_capturing(std::nullopt, false);
  ASSERT_FALSE(plain.result);
  EXPECT_EQ(plain.result.error().message(), discovery_error);
  EXPECT_EQ(plain.out, "");
}

TEST(InspectCommand, TheLauncherPrintsTheReportAndExitsWithZero) {
  InspectEnv env;
  auto json_run = brinkmoor::testing::run_staged_launcher({L"inspect", L"--json"});
  EXPECT_EQ(json_run.exit_code, 0u) << json_run.err;
  auto report = json::parse_strict(json_run.out);
  ASSERT_TRUE(report) << json_run.out;
  EXPECT_EQ((*report)["desktop"], nullptr);
  EXPECT_TRUE((*report)["desktopError"].is_string());
  EXPECT_EQ((*report)["runtime"]["running"], false);

  // The same failed discovery that JSON reports with exit code 0 gives exit code 1 here. The text,
  // taken from the JSON run, goes to standard error behind the launcher's prefix, and standard
  // output stays empty.
  auto plain = brinkmoor::testing::run_staged_launcher({L"inspect"});
  EXPECT_EQ(plain.exit_code, 1u);
  EXPECT_EQ(plain.out, "");
  EXPECT_EQ(plain.err, "brinkmoor launcher: " + (*report)["desktopError"].get<std::string>() + "\n");
  auto unknown = brinkmoor::testing::run_staged_launcher({L"inspect", L"--verbose"});
  EXPECT_EQ(unknown.exit_code, 1u);
  EXPECT_EQ(unknown.err, "brinkmoor launcher: unknown inspect option: --verbose\n");
}

TEST(InspectCommand, ReportsAStandInInstallation) {
  InspectEnv env;
  TempDir install;
  brinkmoor::testing::make_desktop_folder(install / L"app");
  // The report shows canonical paths, so the expected ones are built from the canonical root; the
  // temporary folder may be spelled differently.
  const Path root = canonicalize(install.path()).value();
  const Path desktop = root / L"app\\Parlune.exe";
  const Path cli = root / L"app\\resources\\vexal.exe";

  auto printed = run_capturing(install.path(), true);
  ASSERT_TRUE(printed.result) << printed.result.error().message();
  auto report = json::parse_strict(printed.out);
  ASSERT_TRUE(report) << report.error();
  EXPECT_EQ((*report)["desktopError"], nullptr);
  // The strings are compared whole, so field order and the null appxActivation of a portable
  // folder count too. Nothing runs from this folder, hence the empty processIds.
  EXPECT_EQ(
      json::dump_compact((*report)["desktop"]),
      "{\"build\":\"7.8.9\",\"identity\":{\"appxActivation\":null,\"packageFamilyName\":\"Vaskel.Vexal_portable\","
      "\"packageName\":\"Vaskel.Vexal\"},\"installRoot\":" +
          json::dump_compact(json::Value(shown(root))) +
          ",\"platform\":\"windows\",\"processIds\":[],\"version\":\"7.8.9\"}");

  auto plain = run_capturing(install.path(), false);
  ASSERT_TRUE(plain.result) << plain.result.error().message();
  // The plain form also lists the archive hash and the program paths, which the JSON desktop
  // object leaves out. For this folder launcher and executable are the same file, as are both CLI
  // paths.
  EXPECT_EQ(plain.out,
            "platform=windows\npackage_name=Vaskel.Vexal\npackage_family_name=Vaskel.Vexal_portable\n"
            "desktop_version=7.8.9\ndesktop_build=7.8.9\ndesktop_asar_integrity=sha256:" +
                std::string(brinkmoor::testing::sample_asar_sha256()) + "\ninstall_root=" + shown(root) +
                "\ndesktop_launcher=" + shown(desktop) + "\ndesktop_executable=" + shown(desktop) +
                "\npackaged_vexal_cli=" + shown(cli) + "\nexecutable_vexal_cli=" + shown(cli) +
                "\ndesktop_process_ids=\n");
}

TEST(InspectReport, ProcessIdsAndTheOtherIdentityForms) {
  DesktopInstallation installation;
  installation.platform = WindowsPlatformIdentity{"P", "P_f", AppxActivationIdentity{"P_1.0_x64__f", "P_f!App"}};
  installation.desktop_version = installation.desktop_build = "1.0";
  // Pointing the installation at the running test program gives the process search a match without
  // starting another process.
  installation.desktop_executable = current_executable_path().value();
  auto report = build_inspection_report(installation);
  ASSERT_TRUE(report) << report.error().message();
  const auto& desktop = (*report)["desktop"];
  EXPECT_EQ(json::dump_sorted_compact(desktop["identity"]),
            R"({"appxActivation":{"appUserModelId":"P_f!App","packageFullName":"P_1.0_x64__f"},)"
            R"("packageFamilyName":"P_f","packageName":"P"})");
  // This test program runs the "desktop executable".
  bool found = false;
  // Looks for this process among the ids instead of comparing the list, because other copies of
  // the test program may be running.
  for (const auto& pid : desktop["processIds"]) found = found || pid == ::GetCurrentProcessId();
  EXPECT_TRUE(found);
  // Ids are joined with commas in the order given, without spaces: 4 and 17 become "4,17".
  const uint32_t pids[] = {4, 17};
  EXPECT_TRUE(format_inspection_text(installation, pids).ends_with("\ndesktop_process_ids=4,17\n"));

  // Only the platform identity is replaced; the other fields stay. The identity type alone selects
  // the platform name and the identity fields of the report.
  installation.platform = MacosPlatformIdentity{"com.vaskel.vexal"};
  EXPECT_EQ(json::dump_sorted_compact((*build_inspection_report(installation))["desktop"]["identity"]),
            R"({"bundleIdentifier":"com.vaskel.vexal"})");
  EXPECT_TRUE(
      format_inspection_text(installation, {}).starts_with("platform=macos\nbundle_identifier=com.vaskel.vexal\n"));
  installation.platform = LinuxPlatformIdentity{"vexal", "stable"};
  EXPECT_EQ((*build_inspection_report(installation))["desktop"]["platform"], "linux");
}

TEST(InspectReport, ARunningManagedLaunchNamesItsLauncher) {
  InspectEnv env;
  // This test program plays the launcher; the Controller stand-in is its child.
  brinkmoor::testing::StandInController controller("{}", env.dir / L"data");
  ASSERT_TRUE(controller.running());
  // The descriptor records the endpoints of the Controller, so the Controller has to be running
  // before it is published.
  auto published = publish_runtime_descriptor(env.descriptor(), controller.endpoints());
  ASSERT_TRUE(published) << published.error().message();
  // The runtime part does not depend on discovery: with an error in place of an installation it
  // still finds the Controller, and reports this process, its parent, as launcherPid.
  auto report = build_inspection_report(std::unexpected(Error("not installed")));
  ASSERT_TRUE(report);
  EXPECT_EQ(json::dump_compact((*report)["runtime"]),
            "{\"descriptorPath\":" + json::dump_compact(json::Value(shown(env.descriptor()))) +
                ",\"launcherPid\":" + std::to_string(::GetCurrentProcessId()) + ",\"running\":true}");

  // Without a usable LOCALAPPDATA there is no descriptor path to read, so the report says not
  // running although the Controller started above has not been stopped.
  env.env.set(L"LOCALAPPDATA", L"");
  EXPECT_EQ(json::dump_compact((*build_inspection_report(std::unexpected(Error("x"))))["runtime"]),
            "{\"descriptorPath\":null,\"launcherPid\":null,\"running\":false}");
}

}  // namespace
}  // namespace brinkmoor::launcher
