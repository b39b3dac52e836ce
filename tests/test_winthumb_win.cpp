// The shell's real thumbnails, on the system the test runs on.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <utility>
#include <filesystem>

#include "orvid/winthumb.h"
#include "tests/testlib.h"

namespace orvid::winthumb {
namespace {

namespace fs = std::filesystem;
using orvid::testing::TempDir;

std::string slash_form(const fs::path& p) {
  std::string s = p.string();
  for (auto& c : s)
    if (c == '\\') c = '/';
  return s;
}

TEST(ShellThumbnail, FilesWithoutAThumbnailGiveNone) {
  TempDir tmp;
  orvid::testing::write_file(tmp / "notes.plenvikdoc", "no handler knows this type");
  // A type with only an icon, and a path the shell can't find.
  EXPECT_FALSE(image(slash_form(tmp / "notes.plenvikdoc"), 320));
  EXPECT_FALSE(image(slash_form(tmp / "missing.jpg"), 320));
}

TEST(ShellThumbnail, PhotoComesBackAsPixels) {
  TempDir tmp;
  fs::copy_file(orvid::testing::testdata("orientation/1.jpg"), tmp / "photo.jpg");
  const auto img = image(slash_form(tmp / "photo.jpg"), 320);
  if (!img) GTEST_SKIP() << "this system's shell makes no thumbnail of a JPEG";
  EXPECT_GE(std::min(img->width, img->height), MIN_SIDE);
  // The photo is 410 x 308: the thumbnail keeps its shape.
  EXPECT_NEAR(static_cast<double>(img->width) / img->height, 410.0 / 308, 0.05);
  EXPECT_EQ(img->rgb.size(), static_cast<std::size_t>(img->width) * img->height * 3);
}

// A bitmap like the shell's: a DIB section of `bits` per pixel, rows from the
// bottom unless top_down, every pixel (x, y) filled by `fill` as blue, green,
// red (, alpha) bytes.
struct Section {
  HBITMAP bitmap = nullptr;
  Section(int w, int h, int bits, bool top_down, void (*fill)(std::uint8_t*, int, int)) {
    BITMAPINFO info{};
    info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
    info.bmiHeader.biWidth = w;
    info.bmiHeader.biHeight = top_down ? -h : h;
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = static_cast<WORD>(bits);
    info.bmiHeader.biCompression = BI_RGB;
    void* raw = nullptr;
    bitmap = CreateDIBSection(nullptr, &info, DIB_RGB_COLORS, &raw, nullptr, 0);
    if (!bitmap) return;
    const std::size_t stride = (static_cast<std::size_t>(w) * bits / 8 + 3) / 4 * 4;
    for (int y = 0; y < h; ++y) {
      auto* row = static_cast<std::uint8_t*>(raw) + stride * (top_down ? y : h - 1 - y);
      for (int x = 0; x < w; ++x) fill(row + x * (bits / 8), x, y);
    }
  }
  ~Section() {
    if (bitmap) DeleteObject(bitmap);
  }
};

std::array<std::uint8_t, 3> rgb_at(const thumbs::RgbImage& img, int x, int y) {
  const std::size_t at = (static_cast<std::size_t>(y) * img.width + x) * 3;
  return {img.rgb[at], img.rgb[at + 1], img.rgb[at + 2]};
}

TEST(ShellThumbnail, BitmapsAreCopiedOutThroughGdi) {
  // Red grows to the right, green downwards; blue 9 throughout.
  auto opaque = [](std::uint8_t* p, int x, int y) {
    p[0] = 9;
    p[1] = static_cast<std::uint8_t>(y * 5);
    p[2] = static_cast<std::uint8_t>(x * 4);
  };
  for (const auto& [bits, top_down] : {std::pair{24, false}, std::pair{24, true}, std::pair{32, false}}) {
    SCOPED_TRACE(std::to_string(bits) + (top_down ? " bits, top-down" : " bits, bottom-up"));
    Section s(30, 26, bits, top_down, opaque);
    ASSERT_TRUE(s.bitmap);
    const auto img = pixels_of(s.bitmap);
    ASSERT_TRUE(img);
    EXPECT_EQ(img->width, 30);
    EXPECT_EQ(img->height, 26);
    for (const auto& [x, y] : {std::pair{0, 0}, std::pair{29, 0}, std::pair{0, 25}, std::pair{17, 11}})
      EXPECT_EQ(rgb_at(*img, x, y), (std::array<std::uint8_t, 3>{static_cast<std::uint8_t>(x * 4),
                                                                   static_cast<std::uint8_t>(y * 5), 9}))
          << x << "," << y;
  }
  // Half-covered black: grey on white.
  Section half(24, 24, 32, false, [](std::uint8_t* p, int, int) { p[0] = p[1] = p[2] = 0, p[3] = 128; });
  const auto img = pixels_of(half.bitmap);
  ASSERT_TRUE(img);
  EXPECT_EQ(rgb_at(*img, 3, 3), (std::array<std::uint8_t, 3>{127, 127, 127}));

  Section icon(16, 16, 32, false, [](std::uint8_t*, int, int) {});
  EXPECT_FALSE(pixels_of(icon.bitmap));
}

}  // namespace
}  // namespace orvid::winthumb
