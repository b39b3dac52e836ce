// The image-library side of thumbnails on macOS and Linux: libvips decodes
// (shrinking on load where the format allows), scales, turns and encodes. Every picture here
// comes from an untrusted file, so sizes are checked from the header before
// any pixel is decoded.
#include <vips/vips8>

#include <algorithm>
#include <stdexcept>
#include <string>

#include "orvid/rawpreview.h"
#include "orvid/thumbs.h"
#include "orvid/thumbs_image.h"

namespace orvid::thumbs {

namespace {

using vips::VImage;

// RGB, 8 bits, no alpha (transparency is dropped, not composited), written
// as JPEG without metadata, so no orientation tag turns it a second time.
void save_rgb_jpeg(VImage img, const std::string& out, int quality) {
  if (img.interpretation() != VIPS_INTERPRETATION_sRGB || img.format() != VIPS_FORMAT_UCHAR) {
    img = img.colourspace(VIPS_INTERPRETATION_sRGB);
  }
  if (img.bands() > 3) img = img.extract_band(0, VImage::option()->set("n", 3));
  if (img.format() != VIPS_FORMAT_UCHAR) img = img.cast(VIPS_FORMAT_UCHAR);
  img.jpegsave(out.c_str(), VImage::option()->set("Q", quality)->set("strip", true));
}

VImage fit(const VImage& img, int size) {
  return img.thumbnail_image(size, VImage::option()->set("height", size)->set("size", VIPS_SIZE_DOWN)->set(
                                           "no_rotate", true));
}

// The largest JPEG shrink-on-load (1/8, 1/4, 1/2) that keeps both sides at least `size`.
int jpeg_shrink(int width, int height, int size) {
  for (int s : {8, 4, 2}) {
    if (width / s >= size && height / s >= size) return s;
  }
  return 1;
}

// Container orientation to libvips' clockwise turn.
VipsAngle turn_for(int orientation) {
  switch (rawpreview::_rot(orientation)) {
    case 180: return VIPS_ANGLE_D180;
    case 270: return VIPS_ANGLE_D90;  // 270 counter-clockwise = a quarter turn clockwise
    case 90: return VIPS_ANGLE_D270;
    default: return VIPS_ANGLE_D0;
  }
}

}  // namespace

bool image_lib_ready() {
  static const bool ready = [] {
    if (VIPS_INIT("plenvik") != 0) return false;
    // Thumbnails are one-offs: a cache would only hold files and memory.
    vips_cache_set_max(0);
    return true;
  }();
  return ready;
}

void image_thumbnail(const std::string& path, const std::string& out) {
  need_image_lib();
  const VImage header = VImage::new_from_file(path.c_str(), VImage::option()->set("access", VIPS_ACCESS_SEQUENTIAL));
  check_pixels(header.width(), header.height());
  // thumbnail() shrinks on load, and turns the picture upright by its EXIF
  // orientation (all eight values); a truncated file is refused.
  const VImage thumb = VImage::thumbnail(
      path.c_str(), SIZE,
      VImage::option()->set("height", SIZE)->set("size", VIPS_SIZE_DOWN)->set("fail_on", VIPS_FAIL_ON_TRUNCATED));
  save_rgb_jpeg(thumb, out, QUALITY);
}

void pixels_thumbnail(const RgbImage& img, const std::string& out) {
  need_image_lib();
  check_rgb(img);
  // new_from_memory borrows the bytes; `img` outlives the save below.
  const VImage pixels = VImage::new_from_memory(const_cast<std::uint8_t*>(img.rgb.data()), img.rgb.size(), img.width,
                                                img.height, 3, VIPS_FORMAT_UCHAR)
                            .copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
  save_rgb_jpeg(fit(pixels, SIZE), out, QUALITY);
}

bool raw_thumbnail(const std::string& path, const std::string& out, int size, int quality) {
  const rawpreview::Preview preview = rawpreview::best_jpeg(path);
  if (!preview.jpeg) return false;
  need_image_lib();
  const std::string& data = *preview.jpeg;
  const auto info = rawpreview::jpeg_info(std::string_view(data).substr(0, rawpreview::PROBE_SIZE));
  if (!info) return false;
  check_pixels(info->width, info->height);
  // Truncated previews are decoded as far as they go.
  VImage img = VImage::new_from_buffer(data.data(), data.size(), "",
                                       VImage::option()
                                           ->set("shrink", jpeg_shrink(info->width, info->height, size))
                                           ->set("fail_on", VIPS_FAIL_ON_NONE)
                                           ->set("access", VIPS_ACCESS_SEQUENTIAL));
  // The container's orientation, when it says anything, wins over the JPEG's own tag.
  if (preview.orientation == 1) img = img.autorot();
  img = fit(img, size);
  if (const VipsAngle turn = turn_for(preview.orientation); turn != VIPS_ANGLE_D0) {
    img = img.colourspace(VIPS_INTERPRETATION_sRGB).rot(turn);
  }
  save_rgb_jpeg(img, out, quality);
  return true;
}

}  // namespace orvid::thumbs
