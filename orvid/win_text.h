#pragma once
// Text conversion for the Windows backends: slash-form UTF-8 paths to the
// native wide form. Included only by _win.cpp files.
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

}  // namespace orvid::win
