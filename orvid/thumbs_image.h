#pragma once
// The rules every image-library backend (thumbs_image_posix.cpp with libvips,
// thumbs_image_win.cpp with WIC) applies before decoding, kept in one place so
// both refuse the same pictures with the same words.
#include <cstdint>

#include "orvid/thumbs.h"

namespace orvid::thumbs {

// Throws "the picture is too large (W x H pixels)" past MAX_PIXELS.
void check_pixels(std::int64_t width, std::int64_t height);
// Throws when the pixels do not match the picture's size, or it is too large.
void check_rgb(const RgbImage& img);
// Starts the library; throws when it can't be. Every entry point calls this
// first, since callers may come before any Thumbs.
void need_image_lib();

}  // namespace orvid::thumbs
