/*
 * Shared guards that throw std::runtime_error, so a caller's later decoding or saving steps are
 * never reached.
 */
#include "orvid/thumbs_image.h"

#include <stdexcept>
#include <string>

namespace orvid::thumbs {

void check_pixels(std::int64_t width, std::int64_t height) {
  // Exactly MAX_PIXELS passes, as 20,000 x 10,000 does; so does a zero side, which check_rgb
  // refuses itself.
  if (width * height > MAX_PIXELS) {
    throw std::runtime_error("the picture is too large (" + std::to_string(width) + " x " + std::to_string(height) +
                             " pixels)");
  }
}

void check_rgb(const RgbImage& img) {
  check_pixels(img.width, img.height);
  // Signs come first: cast to size_t, a negative side would turn huge. A 2 x 2 picture needs 12
  // bytes.
  if (img.width <= 0 || img.height <= 0 ||
      img.rgb.size() != static_cast<std::size_t>(img.width) * static_cast<std::size_t>(img.height) * 3) {
    throw std::runtime_error("the picture's pixels do not match its size");
  }
}

void need_image_lib() {
  if (!image_lib_ready()) throw std::runtime_error("the image library could not be started");
}

}  // namespace orvid::thumbs
