#pragma once
// Finds the largest finished JPEG preview a camera stored inside its RAW file.
// Pure byte parsing: no image library is needed to find the preview, only to
// turn it into a thumbnail (thumbs). The files are untrusted: every offset and
// count is checked against what was really read, reads are bounded (see the
// limits below), and damaged structures end the walk quietly.
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvid::rawpreview {

// A candidate found through the IFDs must be shorter than this.
inline constexpr std::uint32_t MAX_JPEG = 0x1000000;
// Bytes read from the file's start by the fallback scan, and how many JPEG
// starts it keeps.
inline constexpr std::size_t SCAN_LIMIT = 0x600000;
inline constexpr std::size_t SCAN_COUNT = 12;
// Bytes read at a candidate to find its frame header.
inline constexpr std::size_t PROBE_SIZE = 0x10000;
// Bytes read for a candidate whose length is not known.
inline constexpr std::size_t DEFAULT_LENGTH = 0x400000;
inline constexpr int IFD_LIMIT = 64;
inline constexpr std::uint32_t ENTRY_LIMIT = 1000;
inline constexpr std::uint32_t SUB_IFD_LIMIT = 32;

// Frame markers: any start-of-frame, and the kinds a thumbnail is made from
// (baseline, extended sequential, progressive; never lossless or arithmetic).
bool _sof_any(int marker);
bool _sof_ok(int marker);
// Container orientation 3, 6, 8 -> counter-clockwise degrees; 0 for the others.
int _rot(int orientation);

// A file that cannot be parsed as far as the structure promised (a Fujifilm
// header cut short, a SubIFD list cut short by the end of the file).
struct Error : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Random reads from a file or a buffer. A read past the end returns what is
// there (possibly nothing); never more than asked for.
class Source {
 public:
  virtual ~Source() = default;
  virtual std::string read(std::uint64_t offset, std::size_t n) = 0;
};

class BytesSource final : public Source {
 public:
  explicit BytesSource(std::string_view bytes) : bytes_(bytes) {}
  std::string read(std::uint64_t offset, std::size_t n) override;

 private:
  std::string_view bytes_;
};

class FileSource final : public Source {
 public:
  // Throws Error when the file can't be opened.
  explicit FileSource(const std::string& path);
  std::string read(std::uint64_t offset, std::size_t n) override;

 private:
  std::ifstream in_;
  std::uint64_t size_ = 0;
};

struct JpegInfo {
  int marker = 0;
  int width = 0;
  int height = 0;
  bool operator==(const JpegInfo&) const = default;
};

// The frame kind and size of the JPEG that `head` starts; nullopt when the
// frame header is not within `head` or the bytes are no JPEG.
std::optional<JpegInfo> jpeg_info(std::string_view head);

// Absolute offset of a JPEG and its length when the container says it.
struct Candidate {
  std::uint64_t offset = 0;
  std::optional<std::uint64_t> length;
  bool operator==(const Candidate&) const = default;
};

// The previews the IFDs of a TIFF-structured file point to, in the order
// found, and the container orientation of the first IFD (1 when none).
std::pair<std::vector<Candidate>, int> _tiff_candidates(Source& file);

// Positions of FF D8 FF within the file's first SCAN_LIMIT bytes, at most SCAN_COUNT.
std::vector<Candidate> _scan_candidates(Source& file);

struct Preview {
  std::optional<std::string> jpeg;  // the chosen preview's bytes
  int orientation = 1;              // container orientation, 1 to 8
};

// The largest usable preview and the container orientation. Throws Error
// (or std::ios_base::failure) when the file can't be read as promised.
Preview best_jpeg(Source& file);
Preview best_jpeg(const std::string& path);

}  // namespace orvid::rawpreview
