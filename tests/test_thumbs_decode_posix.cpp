// The thumbnail tests' decoder on macOS and Linux: libvips.
#include <vips/vips8>

#include "tests/thumbs_pictures.h"

namespace orvid::thumbs::testenv {

Picture picture(const std::string& path) {
  const vips::VImage img = vips::VImage::new_from_file(path.c_str());
  vips::VImage rgb = img.colourspace(VIPS_INTERPRETATION_sRGB).cast(VIPS_FORMAT_UCHAR);
  if (rgb.bands() > 3) rgb = rgb.extract_band(0, vips::VImage::option()->set("n", 3));
  // The band count is taken from the picture as opened, so a grey file reports 1 although rgb
  // holds three bytes per pixel.
  Picture p{img.width(), img.height(), img.bands(), {}};
  std::size_t len = 0;
  void* bytes = rgb.write_to_memory(&len);
  p.rgb.assign(static_cast<std::uint8_t*>(bytes), static_cast<std::uint8_t*>(bytes) + len);
  // libvips hands over a buffer the caller owns, so it goes back to GLib once copied.
  g_free(bytes);
  return p;
}

}  // namespace orvid::thumbs::testenv
