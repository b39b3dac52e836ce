// libFuzzer target for the RAW preview parser: any bytes, read as a RAW file.
// The parser must end (no hang), never read outside what it was given, and
// report damaged structures only through rawpreview::Error.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "orvid/rawpreview.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace orvid::rawpreview;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  jpeg_info(bytes);
  try {
    BytesSource source(bytes);
    best_jpeg(source);
  } catch (const Error&) {
    // A structure cut short: the caller reports no thumbnail.
  }
  return 0;
}
