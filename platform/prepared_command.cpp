/*
 * Starts child processes with chosen standard streams, environment and job, and collects their
 * exit codes. Each stream setting first becomes a child end and, for pipes, a parent end. The
 * child ends go into an explicit list of handles to inherit, and the parent ends are returned with
 * the process. The environment is kept as a list of pairs and turned into the Windows block form
 * only at the start.
 */
#include "platform/prepared_command.h"

#include <algorithm>
#include <array>
#include <memory>

#include "platform/command_line.h"
#include "platform/environment.h"
#include "platform/text.h"

namespace brinkmoor {
namespace {

// Compares by ordinal value without regard to case, as Windows does for variable names, so the
// user's locale plays no part.
bool same_name(std::wstring_view a, std::wstring_view b) {
  return a.size() == b.size() &&
         ::CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(), static_cast<int>(b.size()), TRUE) ==
             CSTR_EQUAL;
}

std::wstring upper(std::wstring_view s) {
  std::wstring out(s);
  if (!out.empty()) ::CharUpperBuffW(out.data(), static_cast<DWORD>(out.size()));
  return out;
}

// One end of a child's standard stream: the inheritable handle given to the child and, for a
// pipe, the parent's own end.
struct ChildStream {
  UniqueHandle child;
  UniqueHandle parent;
};

// An empty child handle in a successful result means that the child gets no such stream; it is not
// an error.
PlatformResult<ChildStream> prepare_stream(const Stdio& stdio, DWORD std_id, bool is_input) {
  ChildStream stream;
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  const HANDLE self = ::GetCurrentProcess();
  switch (stdio.mode) {
    case Stdio::Mode::Inherit:
    case Stdio::Mode::Handle: {
      const HANDLE source = stdio.mode == Stdio::Mode::Inherit ? ::GetStdHandle(std_id) : stdio.handle;
      if (source == nullptr || source == INVALID_HANDLE_VALUE) return stream;
      // The child gets an inheritable duplicate, so the caller's handle keeps its own inherit flag
      // and stays open when the duplicate is closed.
      if (!::DuplicateHandle(self, source, self, stream.child.put(), 0, TRUE, DUPLICATE_SAME_ACCESS)) {
        // A standard handle that cannot be duplicated (a closed console) leaves the child without one.
        if (stdio.mode == Stdio::Mode::Inherit) return stream;
        return std::unexpected(PlatformError::last_error());
      }
      return stream;
    }
    case Stdio::Mode::Null:
      stream.child.reset(::CreateFileW(L"NUL", is_input ? GENERIC_READ : GENERIC_WRITE,
                                       FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable, OPEN_EXISTING, 0, nullptr));
      if (!stream.child) return std::unexpected(PlatformError::last_error());
      return stream;
    case Stdio::Mode::Pipe: {
      UniqueHandle read_end, write_end;
      // Both ends start out not inheritable, and only the child's end is marked below. A child
      // that also held the parent's end could keep its own input pipe open and never see end of
      // file.
      if (!::CreatePipe(read_end.put(), write_end.put(), nullptr, 0)) {
        return std::unexpected(PlatformError::last_error());
      }
      // The child reads from its input pipe but writes to its output and error pipes.
      UniqueHandle& child_end = is_input ? read_end : write_end;
      if (!::SetHandleInformation(child_end.get(), HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT)) {
        return std::unexpected(PlatformError::last_error());
      }
      stream.child = std::move(child_end);
      stream.parent = std::move(is_input ? write_end : read_end);
      return stream;
    }
  }
  return stream;
}

}  // namespace

Environment Environment::inherit() {
  Environment env;
  for (auto& [name, value] : current_environment()) env.vars_.emplace_back(std::move(name), std::move(value));
  return env;
}

void Environment::set(std::wstring_view name, std::wstring_view value) {
  for (auto& [n, v] : vars_) {
    if (same_name(n, name)) {
      // An existing variable keeps its place and the spelling of its name; only the value changes.
      v = value;
      return;
    }
  }
  vars_.emplace_back(std::wstring(name), std::wstring(value));
}

void Environment::remove(std::wstring_view name) {
  std::erase_if(vars_, [&](const auto& entry) { return same_name(entry.first, name); });
}

std::optional<std::wstring> Environment::get(std::wstring_view name) const {
  for (const auto& [n, v] : vars_) {
    if (same_name(n, name)) return v;
  }
  return std::nullopt;
}

std::wstring Environment::block() const {
  std::vector<std::pair<std::wstring, const std::pair<std::wstring, std::wstring>*>> sorted;
  sorted.reserve(vars_.size());
  // Sorts by upper-case name, the order Windows expects, while writing names as spelled. The
  // pointers refer into vars_, which does not change during the call.
  for (const auto& entry : vars_) sorted.emplace_back(upper(entry.first), &entry);
  std::stable_sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::wstring block;
  for (const auto& [key, entry] : sorted) {
    block += entry->first;
    block += L'=';
    block += entry->second;
    block += L'\0';
  }
  // Each entry ends with a null and the block with one more: A=1 and b=2 give "A=1\0b=2\0\0". An
  // empty block needs both nulls too.
  if (block.empty()) block += L'\0';
  block += L'\0';
  return block;
}

std::wstring PreparedCommand::command_line() const {
  std::vector<std::wstring> all;
  all.reserve(args.size() + 1);
  // The program comes first because the child takes the first item as its own name, not as an
  // argument.
  all.push_back(program.native());
  all.insert(all.end(), args.begin(), args.end());
  return join_command_line(all);
}

// Prepares the streams, lists the handles to inherit, builds the attribute list and then creates
// the process. An error at any step returns before a child exists.
PlatformResult<StartedProcess> start_process(const PreparedCommand& command) {
  auto in = prepare_stream(command.std_in, STD_INPUT_HANDLE, true);
  if (!in) return std::unexpected(in.error());
  auto out = prepare_stream(command.std_out, STD_OUTPUT_HANDLE, false);
  if (!out) return std::unexpected(out.error());
  auto err = prepare_stream(command.std_err, STD_ERROR_HANDLE, false);
  if (!err) return std::unexpected(err.error());

  // Inherit exactly the child's standard handles, never every inheritable handle we hold.
  std::vector<HANDLE> inherited;
  for (const ChildStream* s : {&*in, &*out, &*err}) {
    // Each handle goes in once, since a repeated entry can make CreateProcessW reject the list.
    if (s->child && std::find(inherited.begin(), inherited.end(), s->child.get()) == inherited.end()) {
      inherited.push_back(s->child.get());
    }
  }
  // These are not duplicated or marked here, so the caller must pass handles that are already
  // inheritable and keep them open during the call.
  for (HANDLE extra : command.extra_inherited_handles) {
    if (extra && std::find(inherited.begin(), inherited.end(), extra) == inherited.end()) inherited.push_back(extra);
  }

  STARTUPINFOEXW info{};
  info.StartupInfo.cb = sizeof(info);
  info.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  info.StartupInfo.hStdInput = in->child.get();
  info.StartupInfo.hStdOutput = out->child.get();
  info.StartupInfo.hStdError = err->child.get();

  const DWORD attr_count = command.job ? 2 : 1;
  // This first call is expected to fail; it only reports how many bytes the list needs.
  SIZE_T attr_size = 0;
  ::InitializeProcThreadAttributeList(nullptr, attr_count, 0, &attr_size);
  auto attr_storage = std::make_unique<unsigned char[]>(attr_size);
  auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attr_storage.get());
  if (!::InitializeProcThreadAttributeList(attrs, attr_count, 0, &attr_size)) {
    return std::unexpected(PlatformError::last_error());
  }
  // Declared after attr_storage, so it is destroyed first and the list is deleted while its memory
  // still exists. It is set up only once the list has been initialised.
  struct AttrListGuard {
    LPPROC_THREAD_ATTRIBUTE_LIST list;
    ~AttrListGuard() { ::DeleteProcThreadAttributeList(list); }
  } guard{attrs};
  // With nothing to inherit, the attribute is left out and CreateProcessW is told to inherit no
  // handles.
  if (!inherited.empty()) {
    if (!::UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited.data(),
                                     inherited.size() * sizeof(HANDLE), nullptr, nullptr)) {
      return std::unexpected(PlatformError::last_error());
    }
  }
  // The attribute list stores a pointer to this variable, not the handle, so it must live until
  // CreateProcessW returns. Joining the job at creation leaves no moment when the child runs
  // outside it.
  HANDLE job = command.job;
  if (job && !::UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_JOB_LIST, &job, sizeof job, nullptr,
                                          nullptr)) {
    return std::unexpected(PlatformError::last_error());
  }
  info.lpAttributeList = attrs;

  // CreateProcessW may write to the command line buffer, so it gets a local, modifiable string.
  std::wstring line = command.command_line();
  // A ready-made block replaces env entirely; the two are not merged.
  std::wstring env = command.environment_block ? *command.environment_block : command.env.block();
  // The environment is UTF-16 and the start-up info carries an attribute list; Windows must be
  // told of both by flag.
  const DWORD flags = command.creation_flags | CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT;
  PROCESS_INFORMATION pi{};
  // Passing the program separately keeps Windows from working out the executable from the text of
  // the command line.
  if (!::CreateProcessW(command.program.c_str(), line.data(), nullptr, nullptr, inherited.empty() ? FALSE : TRUE,
                        flags, env.data(),
                        command.working_directory ? command.working_directory->c_str() : nullptr,
                        &info.StartupInfo, &pi)) {
    return std::unexpected(PlatformError::last_error());
  }

  StartedProcess started;
  started.process.reset(pi.hProcess);
  started.thread.reset(pi.hThread);
  started.pid = pi.dwProcessId;
  started.tid = pi.dwThreadId;
  // Empty unless the stream was a pipe. The caller closes std_in to signal end of input.
  started.std_in = std::move(in->parent);
  started.std_out = std::move(out->parent);
  started.std_err = std::move(err->parent);
  return started;  // the child's ends close here, as the parent must not keep them
}

PlatformResult<std::optional<uint32_t>> try_exit_code(HANDLE process) {
  // A zero wait tests for exit without blocking. The exit code alone would be ambiguous, as a
  // finished process may return 259, the value that also means "still running".
  const DWORD wait = ::WaitForSingleObject(process, 0);
  if (wait == WAIT_TIMEOUT) return std::optional<uint32_t>();
  if (wait == WAIT_FAILED) return std::unexpected(PlatformError::last_error());
  DWORD code = 0;
  if (!::GetExitCodeProcess(process, &code)) return std::unexpected(PlatformError::last_error());
  return std::optional<uint32_t>(code);
}

PlatformResult<uint32_t> wait_exit_code(HANDLE process) {
  // Waits without a limit, so a child that never exits holds the calling thread.
  if (::WaitForSingleObject(process, INFINITE) == WAIT_FAILED) return std::unexpected(PlatformError::last_error());
  DWORD code = 0;
  if (!::GetExitCodeProcess(process, &code)) return std::unexpected(PlatformError::last_error());
  return code;
}

PlatformResult<uint32_t> run_to_exit(const PreparedCommand& command) {
  auto started = start_process(command);
  if (!started) return std::unexpected(started.error());
  // The parent's pipe ends stay open and unused during this wait, so a command run this way should
  // not use Pipe: a child that fills its output pipe would never exit.
  return wait_exit_code(started->process.get());
}

}  // namespace brinkmoor
