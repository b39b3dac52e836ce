// The image-library side of thumbnails on Windows: the Windows Imaging
// Component decodes, scales and encodes, so the build carries no image
// library of its own. Every picture here comes from an untrusted file, so
// sizes are checked from the header before any pixel is decoded (Wine's
// decoders decode everything on opening), and JPEG files cut short are
// refused as on the other systems rather than shown half grey.
//
// Threads: any; each thread initialises COM for itself once (apartment-
// threaded) and every call makes its own factory, so nothing is shared.
#include <windows.h>
#include <wincodec.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "orvid/rawpreview.h"
#include "orvid/thumbs.h"
#include "orvid/thumbs_image.h"
#include "orvid/win_com.h"
#include "orvid/win_text.h"

namespace orvid::thumbs {

namespace {

using win::check;
using win::ComPtr;
using win::obtain;

// Pixels as the JPEG encoder takes them: blue, green, red; rows from the top.
struct Bgr {
  UINT width = 0;
  UINT height = 0;
  std::vector<BYTE> px;  // width * height * 3 bytes
};

ComPtr<IWICImagingFactory> factory() {
  win::com_init_thread();
  return obtain<IWICImagingFactory>("starting the Windows Imaging Component", [](IWICImagingFactory** p) {
    return CoCreateInstance(CLSID_WICImagingFactory, nullptr, CLSCTX_INPROC_SERVER, IID_IWICImagingFactory,
                            reinterpret_cast<void**>(p));
  });
}

// Reads a stream a byte at a time through a buffer.
class Bytes {
 public:
  explicit Bytes(IStream* s) : s_(s) {}
  int next() {
    if (at_ == got_ && !fill()) return -1;
    return buf_[at_++];
  }
  // The next n bytes; fewer at the end of the stream.
  std::string take(std::size_t n) {
    std::string out;
    for (int b = 0; out.size() < n && (b = next()) >= 0;) out += static_cast<char>(b);
    return out;
  }

 private:
  bool fill() {
    ULONG got = 0;
    if (FAILED(s_->Read(buf_.data(), static_cast<ULONG>(buf_.size()), &got)) || got == 0) return false;
    at_ = 0;
    got_ = got;
    return true;
  }
  IStream* s_;
  std::vector<BYTE> buf_ = std::vector<BYTE>(1 << 16);
  std::size_t at_ = 0, got_ = 0;
};

// What a JPEG's own bytes say: whether it ends (a file cut short has no end
// marker), its frame size and the orientation of its EXIF block (1 when none).
struct JpegShape {
  bool complete = false;
  int width = 0, height = 0;
  int orientation = 1;
};

// The header segments are walked by their lengths (an EXIF thumbnail holds an
// end marker of its own); in the scans a 0xFF byte is always stuffed or a
// marker, so the first FF D9 there is the real end. Reads from the stream's
// current position; nullopt when the bytes are no JPEG.
std::optional<JpegShape> jpeg_shape(IStream* s) {
  static const std::string EXIF("Exif\0\0", 6);
  Bytes in(s);
  if (in.next() != 0xFF || in.next() != 0xD8) return std::nullopt;
  JpegShape shape;
  for (int marker = 0; marker != 0xDA;) {
    if (in.next() != 0xFF) return shape;
    do marker = in.next();
    while (marker == 0xFF);
    if (marker < 0 || marker == 0xD9) return shape;
    if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) continue;
    const int hi = in.next(), lo = in.next();
    const int length = (hi << 8) | lo;
    if (lo < 0 || length < 2) return shape;
    const std::string body = in.take(static_cast<std::size_t>(length) - 2);
    if (body.size() + 2 < static_cast<std::size_t>(length)) return shape;
    if (rawpreview::_sof_any(marker) && body.size() >= 5) {
      shape.height = (static_cast<BYTE>(body[1]) << 8) | static_cast<BYTE>(body[2]);
      shape.width = (static_cast<BYTE>(body[3]) << 8) | static_cast<BYTE>(body[4]);
    }
    if (marker == 0xE1 && body.starts_with(EXIF) && shape.orientation == 1) {
      rawpreview::BytesSource exif(std::string_view(body).substr(EXIF.size()));
      shape.orientation = rawpreview::_tiff_candidates(exif).second;
    }
  }
  for (int prev = 0, b = in.next(); b >= 0; prev = b, b = in.next()) {
    if (prev == 0xFF && b == 0xD9) {
      shape.complete = true;
      break;
    }
  }
  return shape;
}

// The EXIF orientation the picture's metadata gives through WIC (JPEG, TIFF,
// and whatever the system's photo metadata covers); 0 when it says none.
int orientation_of(IWICBitmapFrameDecode* frame) {
  IWICMetadataQueryReader* raw = nullptr;
  if (FAILED(frame->GetMetadataQueryReader(&raw)) || raw == nullptr) return 0;
  const ComPtr<IWICMetadataQueryReader> reader(raw);
  for (const wchar_t* name : {L"System.Photo.Orientation", L"/app1/ifd/{ushort=274}", L"/ifd/{ushort=274}"}) {
    PROPVARIANT value;
    PropVariantInit(&value);
    int found = 0;
    if (SUCCEEDED(reader->GetMetadataByName(name, &value)) && value.vt == VT_UI2) found = value.uiVal;
    PropVariantClear(&value);
    if (found >= 1 && found <= 8) return found;
  }
  return 0;
}

// WIC's reading of the orientation where it has one (Wine's has none for
// JPEG), else the JPEG's own EXIF block.
int orientation_of(IWICBitmapFrameDecode* frame, const std::optional<JpegShape>& shape) {
  const int found = orientation_of(frame);
  return found != 0 ? found : shape ? shape->orientation : 1;
}

// A stream over bytes that stay the caller's.
ComPtr<IWICStream> memory_stream(IWICImagingFactory* f, std::string& bytes) {
  auto stream = obtain<IWICStream>("reading the preview", [&](IWICStream** p) { return f->CreateStream(p); });
  check(stream->InitializeFromMemory(reinterpret_cast<BYTE*>(bytes.data()), static_cast<DWORD>(bytes.size())),
        "reading the preview");
  return stream;
}

ComPtr<IWICBitmapFrameDecode> first_frame(IWICImagingFactory* f, IStream* s) {
  const auto decoder = obtain<IWICBitmapDecoder>("decoding the picture", [&](IWICBitmapDecoder** p) {
    return f->CreateDecoderFromStream(s, nullptr, WICDecodeMetadataCacheOnDemand, p);
  });
  return obtain<IWICBitmapFrameDecode>("reading the picture's first frame",
                                       [&](IWICBitmapFrameDecode** p) { return decoder->GetFrame(0, p); });
}

// w x h fitted within size x size, keeping its proportions, never enlarged.
std::pair<UINT, UINT> fitted(UINT w, UINT h, int size) {
  const double scale = std::min({1.0, static_cast<double>(size) / w, static_cast<double>(size) / h});
  auto side = [&](UINT n) { return static_cast<UINT>(std::max(1L, std::lround(n * scale))); };
  return {side(w), side(h)};
}

// The picture fitted within size x size as 8-bit BGR; transparency is
// dropped, not composited.
Bgr render(IWICImagingFactory* f, IWICBitmapSource* src, int size) {
  UINT w = 0, h = 0;
  check(src->GetSize(&w, &h), "reading the picture's size");
  check_pixels(w, h);
  if (w == 0 || h == 0) throw std::runtime_error("the picture has no pixels");
  // Converted first: the scaler takes fewer pixel formats than the decoders give.
  const auto rgb = obtain<IWICFormatConverter>("converting the picture",
                                               [&](IWICFormatConverter** p) { return f->CreateFormatConverter(p); });
  check(rgb->Initialize(src, GUID_WICPixelFormat24bppBGR, WICBitmapDitherTypeNone, nullptr, 0.0,
                        WICBitmapPaletteTypeCustom),
        "converting the picture to RGB");
  const auto [tw, th] = fitted(w, h, size);
  const auto scaler =
      obtain<IWICBitmapScaler>("scaling the picture", [&](IWICBitmapScaler** p) { return f->CreateBitmapScaler(p); });
  check(scaler->Initialize(rgb.get(), tw, th, WICBitmapInterpolationModeFant), "scaling the picture");
  Bgr out{tw, th, std::vector<BYTE>(static_cast<std::size_t>(tw) * th * 3)};
  check(scaler->CopyPixels(nullptr, tw * 3, static_cast<UINT>(out.px.size()), out.px.data()), "decoding the picture");
  return out;
}

// The picture turned upright by an EXIF orientation (2 to 8: mirrors and turns).
Bgr upright(Bgr in, int orientation) {
  if (orientation < 2 || orientation > 8) return in;
  const UINT w = in.width, h = in.height;
  const bool swap = orientation >= 5;
  Bgr out{swap ? h : w, swap ? w : h, std::vector<BYTE>(in.px.size())};
  for (UINT y = 0; y < out.height; ++y) {
    for (UINT x = 0; x < out.width; ++x) {
      UINT sx = x, sy = y;
      switch (orientation) {
        case 2: sx = w - 1 - x; break;
        case 3: sx = w - 1 - x, sy = h - 1 - y; break;
        case 4: sy = h - 1 - y; break;
        case 5: sx = y, sy = x; break;
        case 6: sx = y, sy = h - 1 - x; break;
        case 7: sx = w - 1 - y, sy = h - 1 - x; break;
        case 8: sx = w - 1 - y, sy = x; break;
      }
      std::copy_n(&in.px[(static_cast<std::size_t>(sy) * w + sx) * 3], 3,
                  &out.px[(static_cast<std::size_t>(y) * out.width + x) * 3]);
    }
  }
  return out;
}

// JPEG at `quality` into `out`, without metadata, so no orientation tag turns it a second time.
void save_jpeg(IWICImagingFactory* f, const Bgr& img, const std::string& out, int quality) {
  const auto stream = obtain<IWICStream>("writing the thumbnail", [&](IWICStream** p) { return f->CreateStream(p); });
  check(stream->InitializeFromFilename(win::wide(out).c_str(), GENERIC_WRITE), "creating the thumbnail file");
  const auto encoder = obtain<IWICBitmapEncoder>("encoding the thumbnail", [&](IWICBitmapEncoder** p) {
    return f->CreateEncoder(GUID_ContainerFormatJpeg, nullptr, p);
  });
  check(encoder->Initialize(stream.get(), WICBitmapEncoderNoCache), "encoding the thumbnail");
  IWICBitmapFrameEncode* raw_frame = nullptr;
  IPropertyBag2* raw_props = nullptr;
  const HRESULT made = encoder->CreateNewFrame(&raw_frame, &raw_props);
  const ComPtr<IWICBitmapFrameEncode> frame(raw_frame);
  const ComPtr<IPropertyBag2> props(raw_props);
  check(made, "encoding the thumbnail");
  if (!frame || !props) throw std::runtime_error("encoding the thumbnail gave no frame");

  PROPBAG2 option{};
  option.pstrName = const_cast<LPOLESTR>(L"ImageQuality");
  VARIANT value{};
  value.vt = VT_R4;
  value.fltVal = static_cast<float>(quality) / 100.0f;
  check(props->Write(1, &option, &value), "setting the JPEG quality");
  check(frame->Initialize(props.get()), "encoding the thumbnail");
  check(frame->SetSize(img.width, img.height), "encoding the thumbnail");
  WICPixelFormatGUID format = GUID_WICPixelFormat24bppBGR;
  check(frame->SetPixelFormat(&format), "encoding the thumbnail");
  if (format != GUID_WICPixelFormat24bppBGR) throw std::runtime_error("the JPEG encoder refuses RGB pixels");
  check(frame->WritePixels(img.height, img.width * 3, static_cast<UINT>(img.px.size()), const_cast<BYTE*>(img.px.data())),
        "encoding the thumbnail");
  check(frame->Commit(), "encoding the thumbnail");
  check(encoder->Commit(), "encoding the thumbnail");
}

// Container orientation to the EXIF value that turns the same way; the
// mirrored values turn nothing.
int turn_for(int container_orientation) {
  return rawpreview::_rot(container_orientation) != 0 ? container_orientation : 1;
}

}  // namespace

bool image_lib_ready() {
  static const bool ready = [] {
    try {
      factory();
      return true;
    } catch (const std::exception&) {
      return false;
    }
  }();
  return ready;
}

void image_thumbnail(const std::string& path, const std::string& out) {
  need_image_lib();
  const auto f = factory();
  const auto stream = obtain<IWICStream>("reading the picture", [&](IWICStream** p) { return f->CreateStream(p); });
  check(stream->InitializeFromFilename(win::wide(path).c_str(), GENERIC_READ), "opening the picture");
  const auto shape = jpeg_shape(stream.get());
  if (shape && !shape->complete) throw std::runtime_error("the picture is cut short");
  // Some decoders (Wine's) decode every pixel when the file is opened.
  if (shape) check_pixels(shape->width, shape->height);
  check(stream->Seek(LARGE_INTEGER{}, STREAM_SEEK_SET, nullptr), "reading the picture");
  const auto frame = first_frame(f.get(), stream.get());
  save_jpeg(f.get(), upright(render(f.get(), frame.get(), SIZE), orientation_of(frame.get(), shape)), out, QUALITY);
}

void pixels_thumbnail(const RgbImage& img, const std::string& out) {
  need_image_lib();
  check_rgb(img);
  std::vector<BYTE> bgr(img.rgb.begin(), img.rgb.end());
  for (std::size_t i = 0; i < bgr.size(); i += 3) std::swap(bgr[i], bgr[i + 2]);
  const auto f = factory();
  const UINT stride = static_cast<UINT>(img.width) * 3;
  // The bitmap takes its own copy of the bytes.
  const auto bitmap = obtain<IWICBitmap>("taking the picture's pixels", [&](IWICBitmap** p) {
    return f->CreateBitmapFromMemory(static_cast<UINT>(img.width), static_cast<UINT>(img.height),
                                     GUID_WICPixelFormat24bppBGR, stride, static_cast<UINT>(bgr.size()), bgr.data(),
                                     p);
  });
  save_jpeg(f.get(), render(f.get(), bitmap.get(), SIZE), out, QUALITY);
}

bool raw_thumbnail(const std::string& path, const std::string& out, int size, int quality) {
  rawpreview::Preview preview = rawpreview::best_jpeg(path);
  if (!preview.jpeg) return false;
  need_image_lib();
  std::string& data = *preview.jpeg;
  const auto info = rawpreview::jpeg_info(std::string_view(data).substr(0, rawpreview::PROBE_SIZE));
  if (!info) return false;
  check_pixels(info->width, info->height);
  const auto f = factory();
  const auto shape = jpeg_shape(memory_stream(f.get(), data).get());
  // A preview cut short is decoded as far as it goes: given an end marker,
  // the decoder fills the missing rows instead of failing.
  if (shape && !shape->complete) data += "\xFF\xD9";
  const auto stream = memory_stream(f.get(), data);
  const auto frame = first_frame(f.get(), stream.get());
  // The container's orientation, when it says anything, wins over the JPEG's own tag.
  const int turn = preview.orientation == 1 ? orientation_of(frame.get(), shape) : turn_for(preview.orientation);
  save_jpeg(f.get(), upright(render(f.get(), frame.get(), size), turn), out, quality);
  return true;
}

}  // namespace orvid::thumbs
