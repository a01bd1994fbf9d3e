// GenericScopedHandle<Traits>: owns one operating-system handle and closes it.
//
// Traits supplies the handle type, its empty values and how to close it:
//
//   struct Traits {
//     using Handle = ...;
//     static Handle Empty();                // the value an empty holder keeps
//     static bool IsEmpty(Handle h);        // true for every "no handle" value
//     static void Close(Handle h);          // called for non-empty handles only
//   };
//
// The holder closes what it owns when it is reset, assigned another value or
// destroyed, and is empty afterwards. Assigning the value it already holds
// does nothing. Release() hands the handle out without closing it. Not
// thread-safe: one owner at a time.
#pragma once

#include <cstdint>
#include <utility>

#include <ostrel/OstrelExport.h>

namespace Corvane::Ostrel::Common {

template <typename Traits>
class GenericScopedHandle {
 public:
  using Handle = typename Traits::Handle;

  GenericScopedHandle() noexcept : handle_(Traits::Empty()) {}
  explicit GenericScopedHandle(Handle handle) noexcept : handle_(handle) {}
  ~GenericScopedHandle() { Reset(); }

  GenericScopedHandle(const GenericScopedHandle&) = delete;
  GenericScopedHandle& operator=(const GenericScopedHandle&) = delete;

  GenericScopedHandle(GenericScopedHandle&& other) noexcept : handle_(other.Release()) {}
  GenericScopedHandle& operator=(GenericScopedHandle&& other) noexcept {
    if (this != &other) Reset(other.Release());
    return *this;
  }

  // Takes ownership of `handle`, closing the one held before (unless it is
  // the same value).
  GenericScopedHandle& operator=(Handle handle) noexcept {
    Reset(handle);
    return *this;
  }

  void Reset(Handle handle = Traits::Empty()) noexcept {
    if (handle == handle_) return;
    if (!Traits::IsEmpty(handle_)) Traits::Close(handle_);
    handle_ = handle;
  }

  // Gives up ownership; the holder is empty afterwards.
  Handle Release() noexcept { return std::exchange(handle_, Traits::Empty()); }

  Handle Get() const noexcept { return handle_; }
  bool IsValid() const noexcept { return !Traits::IsEmpty(handle_); }
  explicit operator bool() const noexcept { return IsValid(); }

 private:
  Handle handle_;
};

// A file descriptor (on Windows, one of the C runtime's): 0 is a valid
// descriptor, -1 (any negative value) means none.
struct OSTREL_COMMON_EXPORT DescriptorTraits {
  using Handle = int;
  static constexpr Handle Empty() noexcept { return -1; }
  static constexpr bool IsEmpty(Handle fd) noexcept { return fd < 0; }
  static void Close(Handle fd) noexcept;
};

#if defined(_WIN32)
// A Win32 HANDLE (void*, so that this header needs no <windows.h>): both
// nullptr and INVALID_HANDLE_VALUE (all bits set) mean none, because Win32
// calls give one or the other on failure. Closed with CloseHandle.
struct OSTREL_COMMON_EXPORT HandleTraits {
  using Handle = void*;
  static Handle Empty() noexcept { return nullptr; }
  static bool IsEmpty(Handle handle) noexcept {
    return handle == nullptr || handle == reinterpret_cast<Handle>(~static_cast<std::uintptr_t>(0));
  }
  static void Close(Handle handle) noexcept;
};
using ScopedHandle = GenericScopedHandle<HandleTraits>;
#else
// The holder for the servicer socket and other descriptors on this platform.
using HandleTraits = DescriptorTraits;
#endif

using ScopedDescriptor = GenericScopedHandle<DescriptorTraits>;

}  // namespace Corvane::Ostrel::Common
