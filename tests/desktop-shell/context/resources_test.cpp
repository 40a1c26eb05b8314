// The shell's resource script, linked into this test binary as into brinkmoor-shell.exe.

#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "desktop-shell/src/context/identity.h"

namespace brinkmoor::shell::context {
namespace {

// Returns a view straight into the loaded module, which needs no freeing and stays valid while the
// program runs. The null module means the running executable, here the test binary. A missing
// resource gives an empty view.
std::string_view resource_bytes(LPCWSTR type, LPCWSTR name) {
  HRSRC found = ::FindResourceW(nullptr, name, type);
  if (!found) return {};
  HGLOBAL loaded = ::LoadResource(nullptr, found);
  if (!loaded) return {};
  return {static_cast<const char*>(::LockResource(loaded)), ::SizeofResource(nullptr, found)};
}

// Looks up one string in the version block, under language 0409 (US English) and code page 04b0
// (Unicode). Windows returns a pointer into the block, so the text is copied out; a missing name
// gives an empty string.
std::wstring version_string(const std::vector<char>& block, const wchar_t* name) {
  void* value = nullptr;
  UINT size = 0;
  const std::wstring key = std::wstring(L"\\StringFileInfo\\040904b0\\") + name;
  if (!::VerQueryValueW(block.data(), key.c_str(), &value, &size) || size == 0) return {};
  return static_cast<const wchar_t*>(value);
}

TEST(ShellResources, IconGroupHoldsSevenSquareImagesFrom16To256) {
#pragma pack(push, 2)
  // Mirrors the entry layout of an icon group resource. Packing to 2 bytes keeps it at 14; default
  // alignment would pad it to 16 and break both the size check and the stepping from entry to
  // entry.
  struct GroupEntry {
    BYTE width, height, colours, reserved;
    WORD planes, bit_count;
    DWORD bytes;
    WORD id;
  };
#pragma pack(pop)
  const auto group = resource_bytes(RT_GROUP_ICON, MAKEINTRESOURCEW(kApplicationIconResource));
  // The group starts with three WORDs, 6 bytes in all, and the third one at offset 4 is the image
  // count.
  ASSERT_GE(group.size(), 6u);
  const WORD count = *reinterpret_cast<const WORD*>(group.data() + 4);
  ASSERT_EQ(count, 7);
  // For seven images this is 6 + 7 * 14 = 104 bytes, which also keeps the entry loop inside the
  // resource.
  ASSERT_EQ(group.size(), 6u + count * sizeof(GroupEntry));
  const auto* entries = reinterpret_cast<const GroupEntry*>(group.data() + 6);
  std::vector<int> sides;
  for (WORD i = 0; i < count; ++i) {
    EXPECT_EQ(entries[i].width, entries[i].height);
    EXPECT_EQ(entries[i].bit_count, 32);
    // The side is stored in one byte, which cannot hold 256, so the format writes 0 for it.
    sides.push_back(entries[i].width == 0 ? 256 : entries[i].width);
    // Entries hold no pixels, only the id of a separate RT_ICON resource; each has to exist and be
    // stored as PNG.
    const auto image = resource_bytes(RT_ICON, MAKEINTRESOURCEW(entries[i].id));
    EXPECT_TRUE(image.starts_with("\x89PNG")) << sides.back();
  }
  // Sorting makes the check independent of the order of the images in the group.
  std::ranges::sort(sides);
  EXPECT_EQ(sides, (std::vector<int>{16, 24, 32, 48, 64, 128, 256}));
}

TEST(ShellResources, VersionBlockAndManifest) {
  wchar_t path[MAX_PATH];
  ASSERT_GT(::GetModuleFileNameW(nullptr, path, MAX_PATH), 0u);
  // A size of 0 means the executable has no version resource at all.
  const DWORD size = ::GetFileVersionInfoSizeW(path, nullptr);
  ASSERT_GT(size, 0u);
  std::vector<char> block(size);
  ASSERT_TRUE(::GetFileVersionInfoW(path, 0, size, block.data()));
  // These strings repeat the shell's identity and have to change together with the version.
  EXPECT_EQ(version_string(block, L"FileDescription"), L"Brinkmoor");
  EXPECT_EQ(version_string(block, L"ProductName"), L"Brinkmoor");
  EXPECT_EQ(version_string(block, L"FileVersion"), L"0.49.1");
  EXPECT_EQ(version_string(block, L"ProductVersion"), L"0.49.1");
  EXPECT_EQ(version_string(block, L"InternalName"), L"brinkmoor-shell");
  EXPECT_EQ(version_string(block, L"OriginalFilename"), L"brinkmoor-shell.exe");
  EXPECT_EQ(version_string(block, L"CompanyName"), L"brinkmoor");

  // Id 1 is where Windows looks for the manifest of an executable when it starts a process.
  const std::string manifest(resource_bytes(RT_MANIFEST, MAKEINTRESOURCEW(1)));
  EXPECT_NE(manifest.find(R"(version="1.0.0.0")"), std::string::npos);
  EXPECT_NE(manifest.find(R"(level="asInvoker" uiAccess="false")"), std::string::npos);
  EXPECT_NE(manifest.find(R"(name="Microsoft.Windows.Common-Controls" version="6.0.0.0")"), std::string::npos);
  EXPECT_NE(manifest.find(">true</longPathAware>"), std::string::npos);
  EXPECT_NE(manifest.find(">PerMonitorV2</dpiAwareness>"), std::string::npos);
  EXPECT_NE(manifest.find(">true/pm</dpiAware>"), std::string::npos);
  // The loader applied it: this process (the manifest's, as the shell's) works in physical pixels.
  EXPECT_EQ(::GetAwarenessFromDpiAwarenessContext(::GetThreadDpiAwarenessContext()), DPI_AWARENESS_PER_MONITOR_AWARE);
}

}  // namespace
}  // namespace brinkmoor::shell::context
