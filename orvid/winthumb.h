#pragma once
// The Windows shell's thumbnail of a file: the picture File Explorer shows
// (photos, videos, and RAW files where a codec is installed), asked of the
// shell's image factory and handed to the thumbnail service as RGB pixels.
// Only the file is read.
//
// The turning of the shell's bitmap into pixels is here, in code every
// system builds, so it is tested everywhere; the COM and GDI calls are in
// winthumb_win.cpp.
//
// Threads: `image` runs on the thumbnail worker and on the panel's request
// threads. Each thread initialises COM for itself once and keeps it; nothing
// is shared between calls.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "orvid/thumbs.h"

#ifdef _WIN32
struct HBITMAP__;  // <windows.h>'s HBITMAP, kept out of this shared header
#endif

namespace orvid::winthumb {

// A smaller picture is an icon, not a thumbnail.
inline constexpr int MIN_SIDE = 24;

// Bitmap rows as GetDIBits fills them: each row padded to 4 bytes, pixels
// blue, green, red (and alpha at 32 bits).
struct Dib {
  int width = 0;
  int height = 0;  // negative: rows from the top; positive: from the bottom
  int bits = 32;   // 24 or 32
  std::span<const std::uint8_t> data;
};

bool big_enough(int width, int height);

// The picture's pixels, rows from the top; nullopt when a side is below
// MIN_SIDE. An alpha channel that is 0 everywhere means an opaque picture;
// any other alpha is coverage, blended over white. Throws
// std::invalid_argument for a depth other than 24 or 32 bits, or rows cut short.
std::optional<thumbs::RgbImage> to_rgb(const Dib& dib);

// A slash-form path as the shell parses it: "E:/Photos/a.jpg" -> "E:\Photos\a.jpg".
std::string shell_path(std::string_view path);

// The service's Windows maker: `image` on Windows, none on other systems.
thumbs::Thumbs::ShellThumbnail shell_maker();

// Windows builds only:
// The shell's thumbnail at `size` x `size` or larger, never the file type's
// icon; nullopt when the shell has none or refuses.
std::optional<thumbs::RgbImage> image(const std::string& path, int size);
// Initialises COM (apartment-threaded) for the calling thread, once.
void _init();
#ifdef _WIN32
// A GDI bitmap's pixels, copied out as 32-bit rows from the top; nullopt
// when a side is below MIN_SIDE or GDI refuses. The bitmap stays the caller's.
std::optional<thumbs::RgbImage> pixels_of(::HBITMAP__* bitmap);
#endif

}  // namespace orvid::winthumb
