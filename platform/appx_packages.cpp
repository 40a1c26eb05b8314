/*
 * Gives access to the app packages of the current user, either from the system or from a scripted
 * FixtureRegistry. In both, a manager opens a list, the list yields one package per call until a
 * null pointer marks the end, and a package gives its identity, app entries and install path. The
 * system side reads family names from the registry, asks kernel32 for the full names in each
 * family, and looks up a package's details only on request. The kernel32 functions are resolved
 * once, and a missing one becomes an error result. The fixture side returns its failure at the
 * scripted step.
 */
#include "platform/appx_packages.h"

#include <algorithm>
#include <cstring>
#include <cwchar>
#include <iterator>
#include <utility>

#include "platform/handle.h"

namespace brinkmoor::appx {
namespace {

// ---- The system's registry: the Win32 package functions of kernel32 -------------------------
//
// MinGW ships no declarations or import entries for them, so they are declared here from their
// documented signatures and looked up at run time. A system without them (or Wine) simply has
// no packages to offer.

// PACKAGE_ID as the package functions fill it (4-byte packing, which matches natural alignment
// of these members on x64).
#pragma pack(push, 4)
struct RawPackageId {
  UINT32 reserved;
  UINT32 processor_architecture;
  UINT64 version;  // major:16 minor:16 build:16 revision:16, major highest
  // The strings point into the buffer that the system filled, so they may be used only while that
  // buffer lives.
  PWSTR name;
  PWSTR publisher;
  PWSTR resource_id;
  PWSTR publisher_id;
};
#pragma pack(pop)

using PackageInfoReference = void*;

// A null member means that the running system lacks the function, so every use tests its pointer
// first. The signatures must be exact, because load() copies an address into them without a type
// check.
struct PackageFunctions {
  LONG(WINAPI* get_packages_by_package_family)(PCWSTR, UINT32*, PWSTR*, UINT32*, WCHAR*) = nullptr;
  LONG(WINAPI* package_id_from_full_name)(PCWSTR, UINT32, UINT32*, BYTE*) = nullptr;
  LONG(WINAPI* package_family_name_from_full_name)(PCWSTR, UINT32*, PWSTR) = nullptr;
  LONG(WINAPI* get_package_path_by_full_name)(PCWSTR, UINT32*, PWSTR) = nullptr;
  LONG(WINAPI* open_package_info_by_full_name)(PCWSTR, UINT32, PackageInfoReference*) = nullptr;
  LONG(WINAPI* get_package_application_ids)(PackageInfoReference, UINT32*, BYTE*, UINT32*) = nullptr;
  LONG(WINAPI* close_package_info)(PackageInfoReference) = nullptr;
};

// A missing module or function stores null in `out`. The address is copied as bytes because the
// function pointer types are unrelated, and the assertion makes sure that both have the same size.
template <typename F>
void load(HMODULE module, const char* name, F& out) {
  const FARPROC proc = module ? ::GetProcAddress(module, name) : nullptr;
  static_assert(sizeof(out) == sizeof(proc));
  std::memcpy(&out, &proc, sizeof(out));
}

const PackageFunctions& package_functions() {
  // The static is initialised once, even with several threads calling, and does not change
  // afterwards, so the table can be read without a lock.
  static const PackageFunctions functions = [] {
    PackageFunctions f;
    // This call adds no reference, so there is nothing to free; kernel32 stays loaded for the life
    // of the process and the addresses remain valid.
    const HMODULE kernel32 = ::GetModuleHandleW(L"kernel32.dll");
    load(kernel32, "GetPackagesByPackageFamily", f.get_packages_by_package_family);
    load(kernel32, "PackageIdFromFullName", f.package_id_from_full_name);
    load(kernel32, "PackageFamilyNameFromFullName", f.package_family_name_from_full_name);
    load(kernel32, "GetPackagePathByFullName", f.get_package_path_by_full_name);
    load(kernel32, "OpenPackageInfoByFullName", f.open_package_info_by_full_name);
    load(kernel32, "GetPackageApplicationIds", f.get_package_application_ids);
    load(kernel32, "ClosePackageInfo", f.close_package_info);
    return f;
  }();
  return functions;
}

// Maps 5 to 0x80070005, for example. 0 stays 0, which is S_OK, so an error path must not pass
// ERROR_SUCCESS through here.
HRESULT from_win32(LONG code) { return HRESULT_FROM_WIN32(static_cast<unsigned long>(code)); }
const HRESULT kMissingFunction = HRESULT_FROM_WIN32(ERROR_PROC_NOT_FOUND);

// Calls a function that fills a string buffer, sized by a first call that reports the length
// (terminating null included).
template <typename Call>
AppxResult<std::wstring> read_string(Call call) {
  UINT32 length = 0;
  LONG rc = call(&length, nullptr);
  // Success is let through as well as the expected "buffer too small"; the loop then makes the
  // real call with the length reported so far.
  if (rc != ERROR_INSUFFICIENT_BUFFER && rc != ERROR_SUCCESS) return std::unexpected(from_win32(rc));
  // The text can grow between two calls. A call that finds the buffer too small updates `length`,
  // so the next round allocates the new size; after four rounds the error is returned.
  for (int attempt = 0; attempt < 4; ++attempt) {
    std::wstring buffer(length, L'\0');
    rc = call(&length, buffer.data());
    if (rc == ERROR_SUCCESS) {
      // The reported length includes the terminator: for "abcde" the buffer has 6 characters and
      // is cut to 5. Without a terminator the whole buffer is kept, and the bounded search does
      // not run past it.
      buffer.resize(::wcsnlen(buffer.c_str(), buffer.size()));
      return buffer;
    }
    if (rc != ERROR_INSUFFICIENT_BUFFER) return std::unexpected(from_win32(rc));
  }
  return std::unexpected(from_win32(ERROR_INSUFFICIENT_BUFFER));
}

AppxResult<std::wstring> family_name_of(const std::wstring& full_name) {
  const auto& api = package_functions();
  if (!api.package_family_name_from_full_name) return std::unexpected(kMissingFunction);
  return read_string([&](UINT32* length, PWSTR buffer) {
    return api.package_family_name_from_full_name(full_name.c_str(), length, buffer);
  });
}

class SystemAppListEntries final : public AppListEntries {
 public:
  SystemAppListEntries(std::wstring family, std::vector<std::wstring> ids)
      : family_(std::move(family)), ids_(std::move(ids)) {}
  AppxResult<uint32_t> size() const override { return static_cast<uint32_t>(ids_.size()); }
  AppxResult<std::wstring> app_user_model_id(uint32_t index) const override {
    // An index past the end is an error, not an empty id; the fixture returns the same code.
    if (index >= ids_.size()) return std::unexpected(HRESULT_FROM_WIN32(ERROR_INVALID_INDEX));
    return family_ + L"!" + ids_[index];
  }

 private:
  std::wstring family_;
  std::vector<std::wstring> ids_;
};

// Name and version are values read when the identity was created. The family name is asked from
// the system at each call, so it can fail later although the identity itself was obtained.
class SystemPackageIdentity final : public PackageIdentity {
 public:
  SystemPackageIdentity(std::wstring full_name, std::wstring name, PackageVersion version)
      : full_name_(std::move(full_name)), name_(std::move(name)), version_(version) {}
  AppxResult<std::wstring> name() const override { return name_; }
  AppxResult<PackageVersion> version() const override { return version_; }
  AppxResult<std::wstring> family_name() const override { return family_name_of(full_name_); }
  AppxResult<std::wstring> full_name() const override { return full_name_; }

 private:
  std::wstring full_name_;
  std::wstring name_;
  PackageVersion version_;
};

// Holds only the full name and no system handle. Each method asks the system anew, so a package
// removed in the meantime shows up as an error from that method.
class SystemPackage final : public Package {
 public:
  explicit SystemPackage(std::wstring full_name) : full_name_(std::move(full_name)) {}

  AppxResult<std::unique_ptr<PackageIdentity>> identity() const override {
    const auto& api = package_functions();
    if (!api.package_id_from_full_name) return std::unexpected(kMissingFunction);
    constexpr UINT32 kPackageInformationBasic = 0;
    UINT32 length = 0;
    LONG rc = api.package_id_from_full_name(full_name_.c_str(), kPackageInformationBasic, &length, nullptr);
    // The size query is expected to fail with "buffer too small". Success without a buffer makes
    // no sense here and is turned into ERROR_INVALID_DATA, since ERROR_SUCCESS would become an
    // error that carries S_OK.
    if (rc != ERROR_INSUFFICIENT_BUFFER) return std::unexpected(from_win32(rc == ERROR_SUCCESS ? ERROR_INVALID_DATA : rc));
    // At least one full structure is allocated, so the copy below stays inside the buffer even if
    // the system reports a smaller length.
    std::vector<BYTE> buffer(std::max<size_t>(length, sizeof(RawPackageId)));
    length = static_cast<UINT32>(buffer.size());
    rc = api.package_id_from_full_name(full_name_.c_str(), kPackageInformationBasic, &length, buffer.data());
    if (rc != ERROR_SUCCESS) return std::unexpected(from_win32(rc));
    RawPackageId id{};
    // Copied out because a byte buffer must not be read through a structure pointer. The string
    // pointers in the copy still refer to `buffer`.
    std::memcpy(&id, buffer.data(), sizeof(id));
    // Each cast keeps the low 16 bits after the shift: 0x0001000200030004 becomes 1, 2, 3, 4.
    const PackageVersion version{static_cast<uint16_t>(id.version >> 48), static_cast<uint16_t>(id.version >> 32),
                                 static_cast<uint16_t>(id.version >> 16), static_cast<uint16_t>(id.version)};
    // The name is copied into a string of its own before `buffer` is freed; a null name becomes an
    // empty one.
    return std::make_unique<SystemPackageIdentity>(full_name_, id.name ? std::wstring(id.name) : std::wstring(),
                                                   version);
  }

  AppxResult<std::unique_ptr<AppListEntries>> app_list_entries() const override {
    const auto& api = package_functions();
    // All three are required before anything is opened: without the close function, an opened
    // package reference could not be released.
    if (!api.open_package_info_by_full_name || !api.get_package_application_ids || !api.close_package_info) {
      return std::unexpected(kMissingFunction);
    }
    auto family = family_name_of(full_name_);
    if (!family) return std::unexpected(family.error());
    PackageInfoReference info = nullptr;
    if (const LONG rc = api.open_package_info_by_full_name(full_name_.c_str(), 0, &info); rc != ERROR_SUCCESS) {
      return std::unexpected(from_win32(rc));
    }
    // Closes the package reference on every return below, including the error returns. It is
    // created only after the open succeeded, so it never closes a null reference.
    struct Closer {
      const PackageFunctions& api;
      PackageInfoReference info;
      ~Closer() { api.close_package_info(info); }
    } closer{api, info};

    UINT32 length = 0;
    UINT32 count = 0;
    LONG rc = api.get_package_application_ids(info, &length, nullptr, &count);
    // Success without a buffer means that there is nothing to fetch, so a package without
    // applications gives an empty list and no error.
    if (rc == ERROR_SUCCESS) return std::make_unique<SystemAppListEntries>(std::move(*family), std::vector<std::wstring>{});
    if (rc != ERROR_INSUFFICIENT_BUFFER) return std::unexpected(from_win32(rc));
    // The buffer starts with `count` string pointers into the rest of itself.
    std::vector<BYTE> buffer(length + sizeof(void*));
    length = static_cast<UINT32>(buffer.size());
    rc = api.get_package_application_ids(info, &length, buffer.data(), &count);
    if (rc != ERROR_SUCCESS) return std::unexpected(from_win32(rc));
    // Makes sure that the pointer table lies inside the buffer before it is read: on x64, 2 ids
    // need at least 16 bytes. The product is computed as size_t so that a large count does not
    // wrap.
    if (static_cast<size_t>(count) * sizeof(PCWSTR) > buffer.size()) return std::unexpected(from_win32(ERROR_INVALID_DATA));
    std::vector<std::wstring> ids;
    for (UINT32 i = 0; i < count; ++i) {
      PCWSTR id = nullptr;
      std::memcpy(&id, buffer.data() + i * sizeof(PCWSTR), sizeof(id));
      // The text is copied while `buffer` is alive. A null pointer becomes an empty string and is
      // not skipped, so the indexes still match the system's order.
      ids.emplace_back(id ? id : L"");
    }
    return std::make_unique<SystemAppListEntries>(std::move(*family), std::move(ids));
  }

  AppxResult<std::wstring> installed_location() const override {
    const auto& api = package_functions();
    if (!api.get_package_path_by_full_name) return std::unexpected(kMissingFunction);
    return read_string([&](UINT32* length, PWSTR buffer) {
      return api.get_package_path_by_full_name(full_name_.c_str(), length, buffer);
    });
  }

 private:
  std::wstring full_name_;
};

// Walks the package families registered for the current user and asks the package functions
// which packages of each family are installed for this user.
constexpr const wchar_t* kFamiliesKey =
    L"Software\\Classes\\Local Settings\\Software\\Microsoft\\Windows\\CurrentVersion\\AppModel\\Repository\\Families";

// Keeps two positions: the next family to read from the registry, and the next package within the
// family read last. Only one family's names are held at a time.
class SystemPackageList final : public PackageList {
 public:
  explicit SystemPackageList(UniqueHKey families) : families_(std::move(families)) {}

  AppxResult<std::unique_ptr<Package>> next() override {
    // A loop, because a family can be registered without an installed package. If the first family
    // has none and the second has two, the first call passes over the empty family and returns a
    // package, the second call needs no registry access, and the third reads on.
    while (pending_index_ >= pending_.size()) {
      // An empty key stands for a user without a package repository; the walk then ends at once.
      if (!families_) return std::unique_ptr<Package>();
      // A registry key name has at most 255 characters, so this also holds the terminator.
      wchar_t name[256];
      // Set again for each read: on input it is the capacity with the terminator, on output the
      // length without it, which is why the family name below is built from exactly that many
      // characters.
      DWORD name_length = static_cast<DWORD>(std::size(name));
      const LONG rc = ::RegEnumKeyExW(families_.get(), family_index_, name, &name_length, nullptr, nullptr, nullptr,
                                      nullptr);
      if (rc == ERROR_NO_MORE_ITEMS) return std::unique_ptr<Package>();
      if (rc != ERROR_SUCCESS) return std::unexpected(from_win32(rc));
      // Advanced before the family is queried. If that query fails, the caller gets the error, and
      // a further call goes on with the following family.
      ++family_index_;
      auto packages = packages_of_family(std::wstring(name, name_length));
      if (!packages) return std::unexpected(packages.error());
      pending_ = std::move(*packages);
      pending_index_ = 0;
    }
    return std::make_unique<SystemPackage>(pending_[pending_index_++]);
  }

 private:
  static AppxResult<std::vector<std::wstring>> packages_of_family(const std::wstring& family) {
    const auto& api = package_functions();
    if (!api.get_packages_by_package_family) return std::unexpected(kMissingFunction);
    // Each round asks for the sizes afresh, because the set of packages can change between the
    // size query and the fetch. After four such changes the caller gets the "buffer too small"
    // error.
    for (int attempt = 0; attempt < 4; ++attempt) {
      UINT32 count = 0;
      UINT32 length = 0;
      LONG rc = api.get_packages_by_package_family(family.c_str(), &count, nullptr, &length, nullptr);
      if (rc == ERROR_SUCCESS) return std::vector<std::wstring>{};
      if (rc != ERROR_INSUFFICIENT_BUFFER) return std::unexpected(from_win32(rc));
      if (count == 0) return std::vector<std::wstring>{};
      std::vector<PWSTR> names(count);
      std::wstring buffer(length, L'\0');
      // `names` receives pointers into `buffer`, so both must stay alive until the strings are
      // copied below.
      rc = api.get_packages_by_package_family(family.c_str(), &count, names.data(), &length, buffer.data());
      if (rc == ERROR_INSUFFICIENT_BUFFER) continue;  // a package was added in between
      if (rc != ERROR_SUCCESS) return std::unexpected(from_win32(rc));
      std::vector<std::wstring> out;
      // The fetch writes `count` again, and it can be smaller than before; the second bound keeps
      // the index inside the allocated table.
      for (UINT32 i = 0; i < count && i < names.size(); ++i) {
        if (names[i]) out.emplace_back(names[i]);
      }
      return out;
    }
    return std::unexpected(from_win32(ERROR_INSUFFICIENT_BUFFER));
  }

  UniqueHKey families_;
  DWORD family_index_ = 0;
  std::vector<std::wstring> pending_;
  size_t pending_index_ = 0;
};

class SystemPackageManager final : public PackageManager {
 public:
  // Only the registry key is opened here. The package functions are not tested yet, so a missing
  // one is reported by the list's next() once there is a family to query.
  AppxResult<std::unique_ptr<PackageList>> find_packages_for_current_user() const override {
    UniqueHKey families;
    const LONG rc = ::RegOpenKeyExW(HKEY_CURRENT_USER, kFamiliesKey, 0, KEY_READ, families.put());
    // No repository at all means no packages are registered for this user.
    if (rc == ERROR_FILE_NOT_FOUND || rc == ERROR_PATH_NOT_FOUND) return std::make_unique<SystemPackageList>(UniqueHKey());
    if (rc != ERROR_SUCCESS) return std::unexpected(from_win32(rc));
    return std::make_unique<SystemPackageList>(std::move(families));
  }
};

// ---- The scripted registry -------------------------------------------------------------------

bool fails(const FixturePackage& p, PackageStep step) { return p.fail_at == step; }

// Works on its own copy of the scripted package, so it stays usable after the package object that
// created it is gone.
class FixtureAppListEntries final : public AppListEntries {
 public:
  explicit FixtureAppListEntries(const FixturePackage& p) : p_(p) {}
  AppxResult<uint32_t> size() const override {
    if (fails(p_, PackageStep::AppListSize)) return std::unexpected(p_.failure);
    return static_cast<uint32_t>(p_.app_user_model_ids.size());
  }
  AppxResult<std::wstring> app_user_model_id(uint32_t index) const override {
    // The scripted failure comes before the range check, so it is returned for any index, even one
    // past the end.
    if (fails(p_, PackageStep::AppUserModelId)) return std::unexpected(p_.failure);
    if (index >= p_.app_user_model_ids.size()) return std::unexpected(HRESULT_FROM_WIN32(ERROR_INVALID_INDEX));
    return p_.app_user_model_ids[index];
  }

 private:
  FixturePackage p_;
};

class FixtureIdentity final : public PackageIdentity {
 public:
  explicit FixtureIdentity(const FixturePackage& p) : p_(p) {}
  AppxResult<std::wstring> name() const override { return step(PackageStep::Name, p_.name); }
  AppxResult<PackageVersion> version() const override {
    if (fails(p_, PackageStep::Version)) return std::unexpected(p_.failure);
    return p_.version;
  }
  AppxResult<std::wstring> family_name() const override { return step(PackageStep::FamilyName, p_.family_name); }
  AppxResult<std::wstring> full_name() const override { return step(PackageStep::FullName, p_.full_name); }

 private:
  // Shared by the string getters: returns the scripted failure if this is the chosen step,
  // otherwise the value.
  AppxResult<std::wstring> step(PackageStep s, const std::wstring& value) const {
    if (fails(p_, s)) return std::unexpected(p_.failure);
    return value;
  }
  FixturePackage p_;
};

class FixturePackageObject final : public Package {
 public:
  explicit FixturePackageObject(const FixturePackage& p) : p_(p) {}
  AppxResult<std::unique_ptr<PackageIdentity>> identity() const override {
    // This fails the creation of the identity as a whole. Failures scripted for the name, version,
    // family name or full name appear only later, from the identity's own getters.
    if (fails(p_, PackageStep::Identity)) return std::unexpected(p_.failure);
    return std::make_unique<FixtureIdentity>(p_);
  }
  AppxResult<std::unique_ptr<AppListEntries>> app_list_entries() const override {
    if (fails(p_, PackageStep::AppListEntries)) return std::unexpected(p_.failure);
    return std::make_unique<FixtureAppListEntries>(p_);
  }
  AppxResult<std::wstring> installed_location() const override {
    if (fails(p_, PackageStep::InstalledLocation)) return std::unexpected(p_.failure);
    return p_.installed_location;
  }

 private:
  FixturePackage p_;
};

class FixtureList final : public PackageList {
 public:
  explicit FixtureList(std::shared_ptr<const FixtureRegistry> registry) : registry_(std::move(registry)) {}
  AppxResult<std::unique_ptr<Package>> next() override {
    // Tested before the end of the list, so a walk can also fail after its last package: with 2
    // packages and a failing position of 2, both are returned and the third call fails. The index
    // does not move, so further calls fail the same way.
    if (registry_->fail_at == PackageStep::NextPackage && index_ == registry_->fail_walk_at) {
      return std::unexpected(registry_->failure);
    }
    if (index_ >= registry_->packages.size()) return std::unique_ptr<Package>();
    return std::make_unique<FixturePackageObject>(registry_->packages[index_++]);
  }

 private:
  // Shared ownership keeps the registry alive even when the list outlives its manager and the
  // factory.
  std::shared_ptr<const FixtureRegistry> registry_;
  size_t index_ = 0;
};

class FixtureManager final : public PackageManager {
 public:
  explicit FixtureManager(std::shared_ptr<const FixtureRegistry> registry) : registry_(std::move(registry)) {}
  AppxResult<std::unique_ptr<PackageList>> find_packages_for_current_user() const override {
    if (registry_->fail_at == PackageStep::FindPackages) return std::unexpected(registry_->failure);
    // Every call returns a new list with its own index, so each walk starts at the first package.
    return std::make_unique<FixtureList>(registry_);
  }

 private:
  std::shared_ptr<const FixtureRegistry> registry_;
};

}  // namespace

// Touches neither the registry nor the package functions, so their errors appear only when the
// manager is used. The result type matches what a fixture factory returns.
AppxResult<std::unique_ptr<PackageManager>> create_system_package_manager() {
  return std::make_unique<SystemPackageManager>();
}

// The name is not checked here: an unknown or malformed one still gives an object, and the error
// comes from the first method that asks the system about it.
std::unique_ptr<Package> open_system_package(std::wstring full_name) {
  return std::make_unique<SystemPackage>(std::move(full_name));
}

PackageManagerFactory fixture_package_manager(FixtureRegistry registry) {
  // The registry becomes constant and shared, so all managers from this factory and its copies
  // read the same data without copying the whole registry.
  auto shared = std::make_shared<const FixtureRegistry>(std::move(registry));
  return [shared]() -> AppxResult<std::unique_ptr<PackageManager>> {
    // Checked at each call of the factory, not when it is built, so a scripted creation failure is
    // repeated every time a manager is requested.
    if (shared->fail_at == PackageStep::CreateManager) return std::unexpected(shared->failure);
    return std::make_unique<FixtureManager>(shared);
  };
}

}  // namespace brinkmoor::appx
