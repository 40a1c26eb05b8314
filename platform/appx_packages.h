#pragma once

// The current user's AppX package registry, one step per call so that callers can name the
// step that failed. The system's implementation sits on the Win32 package functions, loaded
// at run time; a scripted one stands in for tests, since Wine has no package registry.

#include <windows.h>

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace brinkmoor::appx {

// Failures carry the HRESULT of the step that failed.
template <typename T>
using AppxResult = std::expected<T, HRESULT>;

struct PackageVersion {
  uint16_t major = 0;
  uint16_t minor = 0;
  uint16_t build = 0;
  uint16_t revision = 0;

  friend bool operator==(const PackageVersion&, const PackageVersion&) = default;
};

// The applications that a package lists.
class AppListEntries {
 public:
  virtual ~AppListEntries() = default;
  virtual AppxResult<uint32_t> size() const = 0;
  virtual AppxResult<std::wstring> app_user_model_id(uint32_t index) const = 0;
};

class PackageIdentity {
 public:
  virtual ~PackageIdentity() = default;
  virtual AppxResult<std::wstring> name() const = 0;
  virtual AppxResult<PackageVersion> version() const = 0;
  virtual AppxResult<std::wstring> family_name() const = 0;
  virtual AppxResult<std::wstring> full_name() const = 0;
};

class Package {
 public:
  virtual ~Package() = default;
  virtual AppxResult<std::unique_ptr<PackageIdentity>> identity() const = 0;
  virtual AppxResult<std::unique_ptr<AppListEntries>> app_list_entries() const = 0;
  virtual AppxResult<std::wstring> installed_location() const = 0;
};

// The packages registered for the current user, in the registry's order.
class PackageList {
 public:
  virtual ~PackageList() = default;
  // The next package, or null at the end.
  virtual AppxResult<std::unique_ptr<Package>> next() = 0;
};

class PackageManager {
 public:
  virtual ~PackageManager() = default;
  virtual AppxResult<std::unique_ptr<PackageList>> find_packages_for_current_user() const = 0;
};

using PackageManagerFactory = std::function<AppxResult<std::unique_ptr<PackageManager>>()>;

// The system's package registry.
AppxResult<std::unique_ptr<PackageManager>> create_system_package_manager();
// The system's view of one package, by its full name.
std::unique_ptr<Package> open_system_package(std::wstring full_name);

// A scripted registry for tests: each package may fail at one step with a given HRESULT.
enum class PackageStep {
  CreateManager,
  FindPackages,
  NextPackage,
  Identity,
  Name,
  Version,
  FamilyName,
  FullName,
  AppListEntries,
  AppListSize,
  AppUserModelId,
  InstalledLocation,
};

struct FixturePackage {
  std::wstring name;
  PackageVersion version;
  std::wstring family_name;
  std::wstring full_name;
  std::vector<std::wstring> app_user_model_ids;
  std::wstring installed_location;
  std::optional<PackageStep> fail_at;  // Identity .. InstalledLocation
  HRESULT failure = E_FAIL;
};

struct FixtureRegistry {
  std::vector<FixturePackage> packages;
  // CreateManager or FindPackages fail the whole registry; NextPackage fails when the walk
  // reaches `fail_walk_at`.
  std::optional<PackageStep> fail_at;
  size_t fail_walk_at = 0;
  HRESULT failure = E_FAIL;
};

PackageManagerFactory fixture_package_manager(FixtureRegistry registry);

}  // namespace brinkmoor::appx
