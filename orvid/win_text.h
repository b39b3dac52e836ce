#pragma once
// Text conversion for the Windows backends: slash-form UTF-8 paths to the
// native wide form and back. Included only by _win.cpp files.
#include <windows.h>

#include <string>

namespace orvid::win {

inline std::wstring wide(const std::string& s) {
  if (s.empty()) return {};
  const int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring w(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
  for (auto& c : w)
    if (c == L'/') c = L'\\';
  return w;
}

// Wide text (`n` characters, or up to its NUL when n is -1) to UTF-8.
inline std::string narrow(const wchar_t* w, int n = -1) {
  if (!w || n == 0) return {};
  const int bytes = WideCharToMultiByte(CP_UTF8, 0, w, n, nullptr, 0, nullptr, nullptr);
  if (bytes <= 0) return {};
  std::string s(static_cast<std::size_t>(bytes), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w, n, s.data(), bytes, nullptr, nullptr);
  if (n < 0 && !s.empty() && s.back() == '\0') s.pop_back();  // the counted NUL
  return s;
}

}  // namespace orvid::win
