#pragma once
// Pictures as the thumbnail tests look at them: decoded by a library of the
// system's own (libvips; WIC on Windows, test_thumbs_decode_*.cpp), turned and
// compared in plain code, so the same checks run on every system.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

namespace orvid::thumbs::testenv {

struct Picture {
  int width = 0, height = 0;
  int bands = 0;                  // as stored: 1 grey, 3 colour
  std::vector<std::uint8_t> rgb;  // width * height * 3, rows from the top
  const std::uint8_t* at(int x, int y) const { return &rgb[(static_cast<std::size_t>(y) * width + x) * 3]; }
};

// The file decoded; throws when it can't be.
Picture picture(const std::string& path);

inline Picture mirrored(const Picture& p) {
  Picture out = p;
  for (int y = 0; y < p.height; ++y) {
    for (int x = 0; x < p.width; ++x) std::copy_n(p.at(p.width - 1 - x, y), 3, &out.rgb[(y * p.width + x) * 3]);
  }
  return out;
}

// Turned a quarter clockwise `quarters` times.
inline Picture turned(Picture p, int quarters) {
  for (int q = 0; q < quarters % 4; ++q) {
    Picture out{p.height, p.width, p.bands, std::vector<std::uint8_t>(p.rgb.size())};
    for (int y = 0; y < out.height; ++y) {
      for (int x = 0; x < out.width; ++x) std::copy_n(p.at(y, p.height - 1 - x), 3, &out.rgb[(y * out.width + x) * 3]);
    }
    p = std::move(out);
  }
  return p;
}

// The mean of one channel (0 red, 1 green, 2 blue) over a rectangle.
inline double mean(const Picture& p, int x0, int y0, int w, int h, int channel) {
  double sum = 0;
  for (int y = y0; y < y0 + h; ++y) {
    for (int x = x0; x < x0 + w; ++x) sum += p.at(x, y)[channel];
  }
  return sum / (static_cast<double>(w) * h);
}

// Mean absolute difference per pixel value of two pictures, both averaged
// down to a coarse 24 x 24 grid first, so scaling and JPEG noise do not count
// and a wrong turn or mirror does.
inline double difference(const Picture& a, const Picture& b) {
  constexpr int GRID = 24;
  auto cell = [&](const Picture& p, int gx, int gy, int c) {
    const int x0 = gx * p.width / GRID, x1 = std::max(x0 + 1, (gx + 1) * p.width / GRID);
    const int y0 = gy * p.height / GRID, y1 = std::max(y0 + 1, (gy + 1) * p.height / GRID);
    return mean(p, x0, y0, x1 - x0, y1 - y0, c);
  };
  double sum = 0;
  for (int gy = 0; gy < GRID; ++gy) {
    for (int gx = 0; gx < GRID; ++gx) {
      for (int c = 0; c < 3; ++c) sum += std::abs(cell(a, gx, gy, c) - cell(b, gx, gy, c));
    }
  }
  return sum / (GRID * GRID * 3);
}

}  // namespace orvid::thumbs::testenv
