/*
 * Turns a bitmap's padded blue-green-red rows into tightly packed RGB rows from the top, and slash
 * paths into backslash ones. The conversion checks depth, then size, then data length before it
 * reads a pixel, and scans for alpha before it copies. It keeps no state between calls.
 */
#include "orvid/winthumb.h"

#include <algorithm>
#include <cstdlib>
#include <stdexcept>

namespace orvid::winthumb {

namespace {

// A channel drawn with coverage `a` over white, rounded to the nearest value.
std::uint8_t over_white(unsigned c, unsigned a) { return static_cast<std::uint8_t>((c * a + 255 * (255 - a) + 127) / 255); }

// Rounds up to a multiple of 4: 25 pixels at 24 bits take 75 bytes, so the row is 76.
std::size_t row_bytes(int width, int bits) { return (static_cast<std::size_t>(width) * bits / 8 + 3) & ~std::size_t{3}; }

// Any alpha byte other than 0: the shell marked a transparent part.
bool has_alpha(const Dib& dib, std::size_t stride, int rows) {
  if (dib.bits != 32) return false;
  for (int y = 0; y < rows; ++y) {
    const std::uint8_t* row = dib.data.data() + static_cast<std::size_t>(y) * stride;
    for (int x = 0; x < dib.width; ++x) {
      if (row[x * 4 + 3] != 0) return true;
    }
  }
  return false;
}

}  // namespace

bool big_enough(int width, int height) { return width >= MIN_SIDE && height >= MIN_SIDE; }

std::optional<thumbs::RgbImage> to_rgb(const Dib& dib) {
  if (dib.bits != 24 && dib.bits != 32) {
    throw std::invalid_argument("a bitmap of " + std::to_string(dib.bits) + " bits per pixel");
  }
  const int h = std::abs(dib.height);
  if (!big_enough(dib.width, h)) return std::nullopt;
  const std::size_t stride = row_bytes(dib.width, dib.bits);
  // Both pixel loops index the data unchecked and rely on this test; the last row's padding must
  // be present too.
  if (dib.data.size() < stride * static_cast<std::size_t>(h)) throw std::invalid_argument("the bitmap's rows are cut short");

  // Decided for the whole picture first: with every alpha 0, blending would turn all pixels white.
  const bool blend = has_alpha(dib, stride, h);
  const int step = dib.bits / 8;
  thumbs::RgbImage out{dib.width, h, std::vector<std::uint8_t>(static_cast<std::size_t>(dib.width) * h * 3)};
  std::uint8_t* to = out.rgb.data();
  for (int y = 0; y < h; ++y) {
    // With height 100, output row 0 comes from stored row 99; with -100, from row 0.
    const int src_row = dib.height < 0 ? y : h - 1 - y;
    const std::uint8_t* from = dib.data.data() + static_cast<std::size_t>(src_row) * stride;
    for (int x = 0; x < dib.width; ++x, from += step, to += 3) {
      const unsigned a = blend ? from[3] : 255;
      to[0] = over_white(from[2], a);
      to[1] = over_white(from[1], a);
      to[2] = over_white(from[0], a);
    }
  }
  return out;
}

std::string shell_path(std::string_view path) {
  std::string out(path);
  std::replace(out.begin(), out.end(), '/', '\\');
  return out;
}

}  // namespace orvid::winthumb
