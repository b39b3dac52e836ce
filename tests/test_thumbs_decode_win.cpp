// The thumbnail tests' decoder on Windows: the Imaging Component.
#include <windows.h>
#include <wincodec.h>

#include <utility>

#include "orvid/win_com.h"
#include "orvid/win_text.h"
#include "tests/thumbs_pictures.h"

namespace orvid::thumbs::testenv {

using win::check;
using win::obtain;

Picture picture(const std::string& path) {
  // COM has to be initialised on the calling thread before CoCreateInstance can make the factory.
  win::com_init_thread();
  const auto f = obtain<IWICImagingFactory>("starting WIC", [](IWICImagingFactory** p) {
    return CoCreateInstance(CLSID_WICImagingFactory, nullptr, CLSCTX_INPROC_SERVER, IID_IWICImagingFactory,
                            reinterpret_cast<void**>(p));
  });
  const auto decoder = obtain<IWICBitmapDecoder>("decoding the picture", [&](IWICBitmapDecoder** p) {
    return f->CreateDecoderFromFilename(win::wide(path).c_str(), nullptr, GENERIC_READ,
                                        WICDecodeMetadataCacheOnDemand, p);
  });
  const auto frame = obtain<IWICBitmapFrameDecode>("reading a frame", [&](IWICBitmapFrameDecode** p) {
    return decoder->GetFrame(0, p);
  });
  // The format is read from the frame, not the converter, whose output is 24-bit BGR whatever the
  // file holds.
  WICPixelFormatGUID format{};
  check(frame->GetPixelFormat(&format), "reading the pixel format");
  const auto bgr = obtain<IWICFormatConverter>("converting",
                                               [&](IWICFormatConverter** p) { return f->CreateFormatConverter(p); });
  check(bgr->Initialize(frame.get(), GUID_WICPixelFormat24bppBGR, WICBitmapDitherTypeNone, nullptr, 0.0,
                        WICBitmapPaletteTypeCustom),
        "converting to RGB");
  UINT w = 0, h = 0;
  check(bgr->GetSize(&w, &h), "reading the size");
  // Only plain 8-bit and 16-bit grey count as one channel. Other formats, palettes included,
  // report 3.
  const bool grey = format == GUID_WICPixelFormat8bppGray || format == GUID_WICPixelFormat16bppGray;
  // Rows are packed without padding: a 4 x 2 picture has a stride of 12 and takes 24 bytes.
  // Widening w first keeps the product out of 32-bit arithmetic. The buffer has three bytes per
  // pixel for grey too, since grey is converted like the rest.
  Picture p{static_cast<int>(w), static_cast<int>(h), grey ? 1 : 3, std::vector<std::uint8_t>(std::size_t{w} * h * 3)};
  check(bgr->CopyPixels(nullptr, w * 3, static_cast<UINT>(p.rgb.size()), p.rgb.data()), "copying the pixels");
  for (std::size_t i = 0; i < p.rgb.size(); i += 3) std::swap(p.rgb[i], p.rgb[i + 2]);  // WIC gives BGR
  return p;
}

}  // namespace orvid::thumbs::testenv
