#pragma once

// One move-only owner for every kind of Windows resource, parameterised by a traits type.

#include <windows.h>
#include <winsock2.h>
#include <objbase.h>

#include <utility>

namespace brinkmoor {

template <typename Traits>
class UniqueResource {
 public:
  using value_type = typename Traits::type;

  UniqueResource() noexcept = default;
  explicit UniqueResource(value_type value) noexcept : value_(value) {}
  ~UniqueResource() { reset(); }

  UniqueResource(const UniqueResource&) = delete;
  UniqueResource& operator=(const UniqueResource&) = delete;
  UniqueResource(UniqueResource&& other) noexcept : value_(other.release()) {}
  UniqueResource& operator=(UniqueResource&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }

  [[nodiscard]] value_type get() const noexcept { return value_; }
  [[nodiscard]] bool valid() const noexcept { return Traits::is_valid(value_); }
  explicit operator bool() const noexcept { return valid(); }

  // Hands ownership on; the owner is empty afterwards.
  [[nodiscard]] value_type release() noexcept { return std::exchange(value_, Traits::invalid()); }

  // Closes the current value (keeping the thread's last error) and takes the new one.
  void reset(value_type value = Traits::invalid()) noexcept {
    value_type old = std::exchange(value_, value);
    if (Traits::is_valid(old)) {
      const DWORD saved = ::GetLastError();
      Traits::close(old);
      ::SetLastError(saved);
    }
  }

  // For out-parameters: closes the current value and returns the slot to fill.
  [[nodiscard]] value_type* put() noexcept {
    reset();
    return &value_;
  }

 private:
  value_type value_ = Traits::invalid();
};

struct HandleTraits {
  using type = HANDLE;
  static type invalid() noexcept { return nullptr; }
  // Win32 uses both null and INVALID_HANDLE_VALUE for "no handle".
  static bool is_valid(type h) noexcept { return h != nullptr && h != INVALID_HANDLE_VALUE; }
  static void close(type h) noexcept { ::CloseHandle(h); }
};
using UniqueHandle = UniqueResource<HandleTraits>;

// Traits for the many Win32 handles whose only "no value" is null.
template <typename T, auto Close>
struct NullHandleTraits {
  using type = T;
  static type invalid() noexcept { return nullptr; }
  static bool is_valid(type h) noexcept { return h != nullptr; }
  static void close(type h) noexcept { Close(h); }
};

using UniqueHKey = UniqueResource<NullHandleTraits<HKEY, &::RegCloseKey>>;
using UniqueGdiObject = UniqueResource<NullHandleTraits<HGDIOBJ, &::DeleteObject>>;
using UniqueIcon = UniqueResource<NullHandleTraits<HICON, &::DestroyIcon>>;
using UniqueMemoryDc = UniqueResource<NullHandleTraits<HDC, &::DeleteDC>>;
using UniqueDesktop = UniqueResource<NullHandleTraits<HDESK, &::CloseDesktop>>;
// Destroyed on the thread that created it, as Win32 requires.
using UniqueWindow = UniqueResource<NullHandleTraits<HWND, &::DestroyWindow>>;

struct SocketTraits {
  using type = SOCKET;
  static type invalid() noexcept { return INVALID_SOCKET; }
  static bool is_valid(type s) noexcept { return s != INVALID_SOCKET; }
  static void close(type s) noexcept { ::closesocket(s); }
};
using UniqueSocket = UniqueResource<SocketTraits>;

struct FindHandleTraits {
  using type = HANDLE;
  static type invalid() noexcept { return INVALID_HANDLE_VALUE; }
  static bool is_valid(type h) noexcept { return h != nullptr && h != INVALID_HANDLE_VALUE; }
  static void close(type h) noexcept { ::FindClose(h); }
};
using UniqueFindHandle = UniqueResource<FindHandleTraits>;

template <typename T>
struct CoTaskMemTraits {
  using type = T*;
  static type invalid() noexcept { return nullptr; }
  static bool is_valid(type p) noexcept { return p != nullptr; }
  static void close(type p) noexcept { ::CoTaskMemFree(p); }
};
template <typename T>
using UniqueCoTaskMem = UniqueResource<CoTaskMemTraits<T>>;

template <typename T>
struct LocalMemTraits {
  using type = T*;
  static type invalid() noexcept { return nullptr; }
  static bool is_valid(type p) noexcept { return p != nullptr; }
  static void close(type p) noexcept { ::LocalFree(reinterpret_cast<HLOCAL>(p)); }
};
template <typename T>
using UniqueLocalMem = UniqueResource<LocalMemTraits<T>>;

template <typename I>
struct ComTraits {
  using type = I*;
  static type invalid() noexcept { return nullptr; }
  static bool is_valid(type p) noexcept { return p != nullptr; }
  static void close(type p) noexcept { p->Release(); }
};

// A COM interface pointer that owns one reference.
template <typename I>
class ComPtr : public UniqueResource<ComTraits<I>> {
 public:
  using UniqueResource<ComTraits<I>>::UniqueResource;
  I* operator->() const noexcept { return this->get(); }
  // For IID_PPV_ARGS-style out-parameters.
  void** put_void() noexcept { return reinterpret_cast<void**>(this->put()); }
};

// Balances CoInitializeEx on the calling thread for the length of a scope.
class ComApartment {
 public:
  ComApartment() = default;
  explicit ComApartment(HRESULT hr) noexcept : initialized_(SUCCEEDED(hr)) {}
  ~ComApartment() {
    if (initialized_) ::CoUninitialize();
  }
  ComApartment(const ComApartment&) = delete;
  ComApartment& operator=(const ComApartment&) = delete;
  ComApartment(ComApartment&& o) noexcept : initialized_(std::exchange(o.initialized_, false)) {}
  ComApartment& operator=(ComApartment&&) = delete;

 private:
  bool initialized_ = false;
};

}  // namespace brinkmoor
