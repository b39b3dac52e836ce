// The shell's thumbnails through IShellItemImageFactory, copied out of the
// returned bitmap with GetDIBits as 32-bit rows from the top.
#include <windows.h>
#include <shobjidl.h>

#include <cstdlib>
#include <memory>
#include <type_traits>
#include <vector>

#include "orvid/win_com.h"
#include "orvid/win_text.h"
#include "orvid/winthumb.h"

namespace orvid::winthumb {

namespace {

// {bcc18b79-ba16-442f-80c4-8a59c30c463b}
constexpr GUID IID_IMAGE_FACTORY = {0xbcc18b79, 0xba16, 0x442f, {0x80, 0xc4, 0x8a, 0x59, 0xc3, 0x0c, 0x46, 0x3b}};
// Only a real thumbnail, never the file type's icon; a larger one is fine.
constexpr int GET_IMAGE_FLAGS = SIIGBF_THUMBNAILONLY | SIIGBF_BIGGERSIZEOK;

struct DeleteBitmap {
  void operator()(HBITMAP b) const { DeleteObject(b); }
};
using Bitmap = std::unique_ptr<std::remove_pointer_t<HBITMAP>, DeleteBitmap>;

// The bitmap's pixels as 32-bit rows from the top; nullopt when GDI copies
// fewer than all rows.
std::optional<std::vector<std::uint8_t>> bits_of(HBITMAP bitmap, int w, int h) {
  BITMAPINFO info{};
  info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
  info.bmiHeader.biWidth = w;
  info.bmiHeader.biHeight = -h;
  info.bmiHeader.biPlanes = 1;
  info.bmiHeader.biBitCount = 32;
  info.bmiHeader.biCompression = BI_RGB;
  std::vector<std::uint8_t> buf(static_cast<std::size_t>(w) * static_cast<std::size_t>(h) * 4);
  HDC screen = GetDC(nullptr);
  const int lines = GetDIBits(screen, bitmap, 0, static_cast<UINT>(h), buf.data(), &info, DIB_RGB_COLORS);
  ReleaseDC(nullptr, screen);
  if (lines != h) return std::nullopt;
  return buf;
}

}  // namespace

void _init() { win::com_init_thread(); }

std::optional<thumbs::RgbImage> image(const std::string& path, int size) {
  _init();
  IShellItemImageFactory* raw_item = nullptr;
  const std::wstring name = win::wide_text(shell_path(path));
  const HRESULT found =
      SHCreateItemFromParsingName(name.c_str(), nullptr, IID_IMAGE_FACTORY, reinterpret_cast<void**>(&raw_item));
  if (found != S_OK || raw_item == nullptr) return std::nullopt;
  const win::ComPtr<IShellItemImageFactory> item(raw_item);

  HBITMAP raw_bitmap = nullptr;
  const HRESULT got = item->GetImage(::SIZE{size, size}, static_cast<SIIGBF>(GET_IMAGE_FLAGS), &raw_bitmap);
  const Bitmap bitmap(raw_bitmap);  // deleted even when the call failed after making one
  if (got != S_OK || !bitmap) return std::nullopt;

  return pixels_of(bitmap.get());
}

std::optional<thumbs::RgbImage> pixels_of(HBITMAP bitmap) {
  BITMAP header{};
  if (GetObjectW(bitmap, sizeof header, &header) == 0) return std::nullopt;
  const int w = header.bmWidth;
  const int h = std::abs(header.bmHeight);
  if (!big_enough(w, h)) return std::nullopt;
  auto bits = bits_of(bitmap, w, h);
  if (!bits) return std::nullopt;
  return to_rgb(Dib{w, -h, 32, *bits});
}

thumbs::Thumbs::ShellThumbnail shell_maker() { return &image; }

}  // namespace orvid::winthumb
