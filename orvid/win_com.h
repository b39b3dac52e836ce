#pragma once
// COM for the Windows backends: the calling thread's one-time set-up and
// owning pointers, so every interface obtained is released on every path.
// Included only by _win.cpp files.
#include <objbase.h>

#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>

namespace orvid::win {

// Initialises COM (apartment-threaded) for the calling thread, once; it is
// never uninitialised, since the thread may hand out interfaces until it ends.
inline void com_init_thread() {
  thread_local bool ready = false;
  if (ready) return;
  // The result does not matter: COM already set up on this thread, in either
  // model, serves our calls as well.
  CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  ready = true;
}

struct ComRelease {
  void operator()(IUnknown* p) const { p->Release(); }
};
template <class T>
using ComPtr = std::unique_ptr<T, ComRelease>;

// Throws "<what> failed (0x8007000e)" for a failed result.
inline void check(HRESULT hr, const char* what) {
  if (SUCCEEDED(hr)) return;
  char code[16];
  std::snprintf(code, sizeof code, "0x%08lx", static_cast<unsigned long>(hr));
  throw std::runtime_error(std::string(what) + " failed (" + code + ")");
}

// The interface a call hands out through its last argument, owned; throws
// when the call fails or hands out nothing.
template <class T, class Call>
ComPtr<T> obtain(const char* what, Call&& call) {
  T* raw = nullptr;
  const HRESULT hr = call(&raw);
  ComPtr<T> owned(raw);
  check(hr, what);
  if (!owned) throw std::runtime_error(std::string(what) + " gave nothing");
  return owned;
}

}  // namespace orvid::win
