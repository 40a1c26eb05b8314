/*
 * Assembles the application context from the generated data and the neighbouring modules. The
 * big-stack functions start a worker thread, which runs build_generated_context and leaves its
 * result in a BuildJob on the waiting caller's stack. The caller reads the job only after waiting
 * for the thread to end, so the job has no lock. A bad package version or access table stops the
 * build with an error string, whereas an icon that cannot be loaded only leaves its field empty.
 */
#include "desktop-shell/src/context/application_context.h"

#include <windows.h>

#include "desktop-shell/src/context/content_security_policy.h"
#include "desktop-shell/src/context/generated_data.h"
#include "platform/error.h"
#include "platform/handle.h"
#include "platform/thread_name.h"

namespace brinkmoor::shell::context {

namespace {

// Passed with STACK_SIZE_PARAM_IS_A_RESERVATION, so this much address space is reserved; without
// that flag the number would set the initial commit instead. The thread-creation error text spells
// out 8MiB and has to change along with it.
constexpr SIZE_T kContextStackBytes = 8 * 1024 * 1024;

struct BuildJob {
  std::span<const generated::CommandGrantsData> grants;
  // Starts out as an error, so a job that was never filled in reads as a failure and not as an
  // empty context.
  std::expected<GeneratedContext, std::string> result = std::unexpected(std::string("not built"));
};

DWORD WINAPI build_thread(void* parameter) {
  auto* job = static_cast<BuildJob*>(parameter);
  job->result = build_generated_context(job->grants);
  return 0;
}

}  // namespace

std::expected<GeneratedContext, std::string> build_generated_context(std::span<const generated::CommandGrantsData> grants) {
  const auto& config = generated::configuration;
  GeneratedContext context;
  context.product_name = std::string(config.product_name);
  context.version = std::string(config.version);
  context.identifier = std::string(config.identifier);
  context.content_security_policy = configured_content_security_policy();
  context.capabilities.assign(config.capabilities.begin(), config.capabilities.end());
  context.frontend_dist = std::string(config.frontend_dist);
  context.icons.assign(config.icons.begin(), config.icons.end());
  context.default_window_icon = load_default_window_icon();

  auto package = shell_package_info();
  if (!package) return std::unexpected(package.error());
  context.package_info = std::move(*package);

  const auto permissions = app_permissions();
  context.manifests.emplace(std::string(kAppPermissionManifest),
                            PermissionManifest{{permissions.begin(), permissions.end()}});
  auto table = AccessTable::resolve(grants);
  if (!table) return std::unexpected(table.error());
  context.access_table = std::move(*table);

  // Both fields are spans onto tables that live as long as the program, so nothing is copied here.
  context.assets = embedded_asset_table();
  context.global_script_hashes = global_script_hash_sources();
  return context;
}

std::expected<GeneratedContext, std::string> build_generated_context_on_big_stack(
    std::span<const generated::CommandGrantsData> grants) {
  BuildJob job;
  job.grants = grants;
  UniqueHandle thread(::CreateThread(nullptr, kContextStackBytes, &build_thread, &job,
                                     STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr));
  if (!thread) {
    return std::unexpected("unable to create thread with 8MiB stack: " + windows_error_message(::GetLastError()));
  }
  name_thread(thread.get(), L"generated-context-builder");
  ::WaitForSingleObject(thread.get(), INFINITE);
  if (!job.result) {
    return std::unexpected("the generated application context failed during its creation: " + job.result.error());
  }
  // job.result is a member, so without std::move the whole context would be copied.
  return std::move(job.result);
}

std::expected<GeneratedContext, std::string> build_generated_context() {
  return build_generated_context(generated::command_grants);
}

std::expected<GeneratedContext, std::string> build_generated_context_on_big_stack() {
  return build_generated_context_on_big_stack(generated::command_grants);
}

// GetSystemMetrics returns 0 on failure, so a metric of 48 stays 48 while 0 becomes 32.
int standard_icon_dimension(int system_metric) { return system_metric <= 0 ? 32 : system_metric; }

std::optional<IconPixels> load_default_window_icon() {
  const int width = standard_icon_dimension(::GetSystemMetrics(SM_CXICON));
  const int height = standard_icon_dimension(::GetSystemMetrics(SM_CYICON));
  // Loaded without LR_SHARED, so the handle belongs to this function and has to outlive the pixel
  // extraction below.
  const UniqueIcon icon(static_cast<HICON>(::LoadImageW(::GetModuleHandleW(nullptr),
                                                        MAKEINTRESOURCEW(kApplicationIconResource), IMAGE_ICON,
                                                        width, height, LR_DEFAULTCOLOR)));
  if (!icon) return std::nullopt;
  return icon_rgba_pixels(icon.get());
}

}  // namespace brinkmoor::shell::context
