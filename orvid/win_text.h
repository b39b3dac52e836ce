#pragma once
// Text conversion for the Windows backends: UTF-8 to and from UTF-16, and
// slash-form paths to the native wide form. Included only by _win.cpp files.
#include <windows.h>

#include <string>
#include <string_view>

namespace orvid::win {

// UTF-8 to UTF-16, nothing else changed.
inline std::wstring wide_text(std::string_view s) {
  if (s.empty()) return {};
  const int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring w(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}

// UTF-16 to UTF-8.
inline std::string narrow(std::wstring_view w) {
  if (w.empty()) return {};
  const int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
  std::string s(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), s.data(), n, nullptr, nullptr);
  return s;
}

// Paths this long need the "\\?\" form: the plain form stops at MAX_PATH,
// and a folder's own path must leave room for an 8.3 name inside it.
inline constexpr std::size_t LONG_PATH = MAX_PATH - 12;

// A path in the native wide form: backslashes, and for an absolute path too
// long for the plain form, the "\\?\" form (made absolute and free of "."
// and ".." first, since that form takes every name literally).
inline std::wstring wide(std::string_view path) {
  std::wstring w = wide_text(path);
  for (auto& c : w)
    if (c == L'/') c = L'\\';
  if (w.size() < LONG_PATH || w.starts_with(L"\\\\?\\")) return w;
  const bool drive = w.size() >= 3 && w[1] == L':' && w[2] == L'\\';
  const bool unc = w.starts_with(L"\\\\") && !w.starts_with(L"\\\\.\\");
  if (!drive && !unc) return w;
  const DWORD n = GetFullPathNameW(w.c_str(), 0, nullptr, nullptr);
  if (n == 0) return w;
  std::wstring full(n, L'\0');
  const DWORD got = GetFullPathNameW(w.c_str(), n, full.data(), nullptr);
  if (got == 0 || got >= n) return w;
  full.resize(got);
  if (full.starts_with(L"\\\\")) return L"\\\\?\\UNC\\" + full.substr(2);
  return L"\\\\?\\" + full;
}

// Wide text (`n` characters, or up to its NUL when n is -1) to UTF-8.
inline std::string narrow(const wchar_t* w, int n = -1) {
  if (!w) return {};
  return narrow(n < 0 ? std::wstring_view(w) : std::wstring_view(w, static_cast<std::size_t>(n)));
}

}  // namespace orvid::win
