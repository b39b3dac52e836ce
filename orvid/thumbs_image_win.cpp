// The image-library side of thumbnails on Windows. The Windows build carries
// no image library yet (libvips is not built for it), so the library never
// starts: the service reports itself unavailable and makes no pictures.
#include <stdexcept>
#include <string>

#include "orvid/thumbs.h"

namespace orvid::thumbs {

namespace {

[[noreturn]] void no_image_lib() { throw std::runtime_error("this build has no image library"); }

}  // namespace

bool image_lib_ready() { return false; }

void image_thumbnail(const std::string&, const std::string&) { no_image_lib(); }

void pixels_thumbnail(const RgbImage&, const std::string&) { no_image_lib(); }

bool raw_thumbnail(const std::string&, const std::string&, int, int) { no_image_lib(); }

}  // namespace orvid::thumbs
