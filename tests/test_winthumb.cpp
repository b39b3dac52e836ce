#include "orvid/winthumb.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <stdexcept>
#include <vector>

namespace orvid::winthumb {
namespace {

using Pixel = std::array<std::uint8_t, 4>;  // red, green, blue, alpha

// A picture whose every pixel differs from its neighbours, so a swapped
// channel, a flipped row order or a wrong row stride shows.
Pixel pattern(int x, int y) {
  return {static_cast<std::uint8_t>(x * 7 + 1), static_cast<std::uint8_t>(y * 11 + 2),
          static_cast<std::uint8_t>(x * 3 + y * 5), 0};
}

// Bitmap bytes as Windows lays them out: blue, green, red (, alpha) per
// pixel, each row padded to 4 bytes, rows from the bottom unless top_down.
std::vector<std::uint8_t> dib_bytes(int w, int h, int bits, bool top_down, Pixel (*pixel)(int, int)) {
  const std::size_t stride = (static_cast<std::size_t>(w) * bits / 8 + 3) / 4 * 4;
  std::vector<std::uint8_t> out(stride * h, 0xEE);  // padding that must not be read
  for (int y = 0; y < h; ++y) {
    std::uint8_t* row = out.data() + stride * (top_down ? y : h - 1 - y);
    for (int x = 0; x < w; ++x) {
      const Pixel p = pixel(x, y);
      std::uint8_t* at = row + x * (bits / 8);
      at[0] = p[2];
      at[1] = p[1];
      at[2] = p[0];
      if (bits == 32) at[3] = p[3];
    }
  }
  return out;
}

std::array<std::uint8_t, 3> rgb_at(const thumbs::RgbImage& img, int x, int y) {
  const std::size_t at = (static_cast<std::size_t>(y) * img.width + x) * 3;
  return {img.rgb[at], img.rgb[at + 1], img.rgb[at + 2]};
}

TEST(ShellBitmap, OpaqueRowsComeOutTopDownInRgb) {
  struct Case {
    int width, bits;
    bool top_down;
  };
  // 25 pixels of 3 bytes leave a padded row; 32-bit rows never need padding.
  for (const Case c : {Case{24, 32, true}, Case{24, 32, false}, Case{25, 24, true}, Case{25, 24, false},
                       Case{30, 32, false}}) {
    SCOPED_TRACE(std::to_string(c.width) + " wide, " + std::to_string(c.bits) + " bits, " +
                 (c.top_down ? "top-down" : "bottom-up"));
    const int h = 26;
    const auto bytes = dib_bytes(c.width, h, c.bits, c.top_down, pattern);
    const auto img = to_rgb(Dib{c.width, c.top_down ? -h : h, c.bits, bytes});
    ASSERT_TRUE(img);
    ASSERT_EQ(img->width, c.width);
    ASSERT_EQ(img->height, h);
    ASSERT_EQ(img->rgb.size(), static_cast<std::size_t>(c.width) * h * 3);
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < c.width; ++x) {
        const Pixel p = pattern(x, y);
        ASSERT_EQ(rgb_at(*img, x, y), (std::array<std::uint8_t, 3>{p[0], p[1], p[2]})) << x << "," << y;
      }
    }
  }
}

// Four pixels in the top row with their own alpha; the rest opaque grey.
constexpr std::array<Pixel, 4> SEE_THROUGH = {{
    {0, 0, 0, 0},        // fully transparent: white
    {200, 10, 90, 255},  // opaque: unchanged
    {0, 255, 10, 128},   // half: 0 -> 127, 255 -> 255, 10 -> 132
    {10, 1, 100, 100},   // 10 -> 158.9 -> 159, 1 -> 155.4 -> 155, 100 -> 194.2 -> 194
}};
Pixel see_through(int x, int y) { return y == 0 && x < 4 ? SEE_THROUGH[x] : Pixel{60, 60, 60, 255}; }

TEST(ShellBitmap, PartlyTransparentPicturesAreLaidOnWhite) {
  for (bool top_down : {true, false}) {
    SCOPED_TRACE(top_down ? "top-down" : "bottom-up");
    const auto bytes = dib_bytes(24, 24, 32, top_down, see_through);
    const auto img = to_rgb(Dib{24, top_down ? -24 : 24, 32, bytes});
    ASSERT_TRUE(img);
    using Rgb = std::array<std::uint8_t, 3>;
    EXPECT_EQ(rgb_at(*img, 0, 0), (Rgb{255, 255, 255}));
    EXPECT_EQ(rgb_at(*img, 1, 0), (Rgb{200, 10, 90}));
    EXPECT_EQ(rgb_at(*img, 2, 0), (Rgb{127, 255, 132}));
    EXPECT_EQ(rgb_at(*img, 3, 0), (Rgb{159, 155, 194}));
    EXPECT_EQ(rgb_at(*img, 23, 23), (Rgb{60, 60, 60}));
  }
  // No pixel fully opaque: still a picture with transparency.
  const auto bytes = dib_bytes(24, 24, 32, true, [](int, int) { return Pixel{0, 0, 0, 128}; });
  const auto img = to_rgb(Dib{24, -24, 32, bytes});
  ASSERT_TRUE(img);
  EXPECT_EQ(rgb_at(*img, 5, 5), (std::array<std::uint8_t, 3>{127, 127, 127}));
}

TEST(ShellBitmap, PicturesBelowTheSmallestSideAreRefused) {
  struct Case {
    int width, height;
    bool kept;
  };
  for (const Case c : {Case{16, 16, false}, Case{23, 300, false}, Case{300, 23, false}, Case{24, 24, true},
                       Case{320, 180, true}}) {
    SCOPED_TRACE(std::to_string(c.width) + " x " + std::to_string(c.height));
    EXPECT_EQ(big_enough(c.width, c.height), c.kept);
    for (int height : {c.height, -c.height}) {
      const auto bytes = dib_bytes(c.width, c.height, 32, height < 0, pattern);
      EXPECT_EQ(to_rgb(Dib{c.width, height, 32, bytes}).has_value(), c.kept);
    }
  }
}

TEST(ShellBitmap, UnknownDepthsAndShortRowsAreErrors) {
  const auto bytes = dib_bytes(25, 24, 24, true, pattern);
  EXPECT_THROW(to_rgb(Dib{25, -24, 16, bytes}), std::invalid_argument);
  EXPECT_THROW(to_rgb(Dib{25, -24, 8, bytes}), std::invalid_argument);
  // Rows of 75 bytes without their padding to 76.
  const std::vector<std::uint8_t> unpadded(75 * 24);
  EXPECT_THROW(to_rgb(Dib{25, 24, 24, unpadded}), std::invalid_argument);
  const auto full = dib_bytes(24, 24, 32, false, pattern);
  EXPECT_THROW(to_rgb(Dib{24, 24, 32, std::span(full).first(full.size() - 1)}), std::invalid_argument);
}

TEST(ShellPath, SlashesBecomeBackslashes) {
  EXPECT_EQ(shell_path("E:/Photos/a.jpg"), "E:\\Photos\\a.jpg");
  EXPECT_EQ(shell_path("E:/"), "E:\\");
  EXPECT_EQ(shell_path("E:\\Photos/Ünïcode é/b.cr3"), "E:\\Photos\\Ünïcode é\\b.cr3");
}

}  // namespace
}  // namespace orvid::winthumb
