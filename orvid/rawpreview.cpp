/*
 * Picks the JPEG preview with the largest pixel area out of a RAW file and returns its bytes with
 * the container's orientation. best_jpeg gathers candidates from a fixed header, from a walk over
 * the TIFF IFDs or, when that walk yields nothing, from a scan for JPEG start bytes. It then
 * probes the start of each candidate with jpeg_info and reads the winner. Bytes arrive through
 * Source, where a short read marks the end of the data, so the parsers compare sizes before they
 * index.
 */
#include "orvid/rawpreview.h"

#include <algorithm>
#include <deque>
#include <map>
#include <set>

namespace orvid::rawpreview {

namespace {

constexpr std::string_view FUJI_MAGIC = "FUJIFILMCCD-RAW";
constexpr std::size_t FUJI_HEADER = 92;  // the pointer sits at bytes 84-91

// The cast keeps bytes from 0x80 up from turning negative where char is signed. Neither this nor
// the readers built on it check bounds, so callers must first make sure the bytes exist.
std::uint8_t byte_at(std::string_view b, std::size_t i) { return static_cast<std::uint8_t>(b[i]); }

std::uint32_t be16(std::string_view b, std::size_t i) {
  return (std::uint32_t{byte_at(b, i)} << 8) | byte_at(b, i + 1);
}

std::uint32_t be32(std::string_view b, std::size_t i) { return (be16(b, i) << 16) | be16(b, i + 2); }

// Numbers in the byte order a TIFF header declared.
struct Order {
  bool little = true;
  std::uint32_t u16(std::string_view b, std::size_t i) const {
    return little ? (std::uint32_t{byte_at(b, i + 1)} << 8) | byte_at(b, i) : be16(b, i);
  }
  std::uint32_t u32(std::string_view b, std::size_t i) const {
    return little ? (u16(b, i + 2) << 16) | u16(b, i) : be32(b, i);
  }
};

// One 12-byte IFD entry.
struct Entry {
  std::uint32_t type = 0;
  std::uint32_t count = 0;
  std::uint32_t value = 0;   // the value field as a 32-bit number
  // A SHORT fills only the first two bytes of the field: in a big-endian file 00 06 00 00 gives
  // value 0x60000 but number 6.
  std::uint32_t number = 0;  // the tag's number: SHORT reads two bytes, others four
};

using Entries = std::map<std::uint32_t, Entry>;

// The complete entries of an IFD, later ones replacing earlier ones of the same tag.
Entries read_entries(std::string_view block, std::uint32_t count, const Order& o) {
  Entries entries;
  // After a short read a partly read entry fails the size test: with a count of 3, 30 bytes yield
  // two entries.
  for (std::size_t i = 0; i < count && (i + 1) * 12 <= block.size(); ++i) {
    const std::size_t at = i * 12;
    Entry e;
    e.type = o.u16(block, at + 2);
    e.count = o.u32(block, at + 4);
    e.value = o.u32(block, at + 8);
    e.number = e.type == 3 ? o.u16(block, at + 8) : e.value;
    entries[o.u16(block, at)] = e;
  }
  return entries;
}

const Entry* find(const Entries& entries, std::uint32_t tag) {
  auto it = entries.find(tag);
  return it == entries.end() ? nullptr : &it->second;
}

// The previews one IFD points to.
void ifd_candidates(const Entries& entries, std::vector<Candidate>& out) {
  const Entry* jpeg = find(entries, 513);
  const Entry* jpeg_len = find(entries, 514);
  if (jpeg && jpeg_len) out.push_back({jpeg->number, jpeg_len->number});
  const Entry* strips = find(entries, 273);
  const Entry* strip_len = find(entries, 279);
  const Entry* compression = find(entries, 259);
  // Compression 6 and 7 are TIFF's JPEG kinds. With one strip the two fields hold the offset and
  // length themselves rather than pointing to arrays.
  if (strips && strip_len && compression && (compression->number == 6 || compression->number == 7) &&
      strips->count == 1) {
    out.push_back({strips->number, strip_len->number});
  }
  // The entry's own data is the JPEG, so its value is the offset and its count the length in
  // bytes.
  if (const Entry* embedded = find(entries, 46)) out.push_back({embedded->value, embedded->count});
}

// Appends the IFDs a SubIFDs entry names. Throws Error when its list is cut short.
void sub_ifds(Source& file, const Entry& e, const Order& o, std::deque<std::uint32_t>& queue) {
  // A single offset fits in the value field itself; for longer lists the value says where the list
  // is stored.
  if (e.count == 1) {
    queue.push_back(e.value);
    return;
  }
  if (e.count >= SUB_IFD_LIMIT) return;
  const std::string list = file.read(e.value, std::size_t{e.count} * 4);
  // This also ends best_jpeg, which then does not turn to the scan.
  if (list.size() < std::size_t{e.count} * 4) throw Error("the SubIFD list is cut short by the end of the file");
  for (std::size_t i = 0; i < e.count; ++i) queue.push_back(o.u32(list, i * 4));
}

}  // namespace

// C4, C8 and CC lie within the range but are not frame headers.
bool _sof_any(int m) { return m >= 0xC0 && m <= 0xCF && m != 0xC4 && m != 0xC8 && m != 0xCC; }
bool _sof_ok(int m) { return m == 0xC0 || m == 0xC1 || m == 0xC2; }

int _rot(int orientation) {
  switch (orientation) {
    case 3: return 180;
    case 6: return 270;
    case 8: return 90;
    default: return 0;
  }
}

// --- sources ---

std::string BytesSource::read(std::uint64_t offset, std::size_t n) {
  // substr would throw for an offset beyond the end; a length that runs past it is simply
  // shortened.
  if (offset >= bytes_.size()) return {};
  return std::string(bytes_.substr(static_cast<std::size_t>(offset), n));
}

FileSource::FileSource(const std::string& path) : in_(path, std::ios::binary) {
  if (!in_) throw Error("cannot open " + path);
  in_.seekg(0, std::ios::end);
  const auto end = in_.tellg();
  // If the size can't be told it becomes 0, and reads then return nothing.
  size_ = end < 0 ? 0 : static_cast<std::uint64_t>(end);
}

std::string FileSource::read(std::uint64_t offset, std::size_t n) {
  // Clamped to the file's size first, so a huge claimed length never
  // allocates more than the file holds.
  if (offset >= size_) return {};
  n = static_cast<std::size_t>(std::min<std::uint64_t>(n, size_ - offset));
  std::string buf(n, '\0');
  // An earlier read that hit the end leaves error flags set, which would make this one fail too.
  in_.clear();
  in_.seekg(static_cast<std::streamoff>(offset));
  in_.read(buf.data(), static_cast<std::streamsize>(n));
  buf.resize(static_cast<std::size_t>(std::max<std::streamsize>(in_.gcount(), 0)));
  return buf;
}

// --- parsing ---

std::optional<JpegInfo> jpeg_info(std::string_view head) {
  if (head.size() < 2 || byte_at(head, 0) != 0xFF || byte_at(head, 1) != 0xD8) return std::nullopt;
  std::size_t pos = 2;
  while (pos + 4 <= head.size()) {
    if (byte_at(head, pos) != 0xFF) return std::nullopt;
    const int m = byte_at(head, pos + 1);
    if (m == 0xFF) {  // fill byte
      pos += 1;
      continue;
    }
    if (m == 0xD8 || m == 0x01 || (m >= 0xD0 && m <= 0xD7)) {  // markers without a length
      pos += 2;
      continue;
    }
    const std::uint32_t ln = be16(head, pos + 2);
    if (_sof_any(m)) {
      if (pos + 9 > head.size()) return std::nullopt;
      // After the marker and length come one byte of precision, then height at 5 and width at 7.
      return JpegInfo{m, static_cast<int>(be16(head, pos + 7)), static_cast<int>(be16(head, pos + 5))};
    }
    if (m == 0xDA) return std::nullopt;  // scan data before any frame header
    // The length counts its own two bytes but not the marker: 16 at position 2 leads to 20. Even a
    // length of 0 moves forward, so the loop ends.
    pos += 2 + ln;
  }
  return std::nullopt;
}

std::pair<std::vector<Candidate>, int> _tiff_candidates(Source& file) {
  const std::string head = file.read(0, 8);
  if (head.size() < 8) return {{}, 1};
  Order o;
  if (head.compare(0, 2, "II") == 0) {
    o.little = true;
  } else if (head.compare(0, 2, "MM") == 0) {
    o.little = false;
  } else {
    return {{}, 1};
  }
  const std::uint32_t magic = o.u16(head, 2);
  if (magic != 42 && magic != 0x4F52 && magic != 0x5352 && magic != 0x55) return {{}, 1};

  std::vector<Candidate> found;
  int orientation = 1;
  std::set<std::uint32_t> seen;
  std::deque<std::uint32_t> queue{o.u32(head, 4)};
  int visited = 0;
  while (!queue.empty() && visited < IFD_LIMIT) {
    const std::uint32_t offset = queue.front();
    queue.pop_front();
    // Offset 0 ends an IFD chain, and an offset already seen is skipped so that looping pointers
    // aren't walked twice.
    if (offset == 0 || !seen.insert(offset).second) continue;
    const bool top = visited++ == 0;
    const std::string count_bytes = file.read(offset, 2);
    if (count_bytes.size() < 2) continue;
    const std::uint32_t count = o.u16(count_bytes, 0);
    if (count > ENTRY_LIMIT) continue;
    // Twelve bytes per entry plus the four-byte offset of the next IFD: 3 entries need 40 bytes.
    const std::string block = file.read(std::uint64_t{offset} + 2, std::size_t{count} * 12 + 4);
    const Entries entries = read_entries(block, count, o);
    // The next offset is followed only when the block is complete; a short block still yields its
    // whole entries.
    if (block.size() == std::size_t{count} * 12 + 4) queue.push_back(o.u32(block, std::size_t{count} * 12));
    if (const Entry* orient = find(entries, 274); top && orient && orient->number != 0) {
      orientation = static_cast<int>(orient->number);
    }
    ifd_candidates(entries, found);
    if (const Entry* subs = find(entries, 330)) sub_ifds(file, *subs, o, queue);
  }
  std::vector<Candidate> out;
  for (const Candidate& c : found) {
    if (c.offset != 0 && c.length && *c.length != 0 && *c.length < MAX_JPEG) out.push_back(c);
  }
  return {out, orientation};
}

std::vector<Candidate> _scan_candidates(Source& file) {
  const std::string head = file.read(0, SCAN_LIMIT);
  std::vector<Candidate> out;
  constexpr std::string_view soi("\xFF\xD8\xFF", 3);
  for (std::size_t pos = head.find(soi); pos != std::string::npos && out.size() < SCAN_COUNT;
       pos = head.find(soi, pos + 3)) {
    out.push_back({pos, std::nullopt});
  }
  return out;
}

Preview best_jpeg(Source& file) {
  const std::string head = file.read(0, 100);
  Preview result;
  std::vector<Candidate> candidates;
  // A file shorter than the magic just compares unequal.
  if (head.compare(0, FUJI_MAGIC.size(), FUJI_MAGIC) == 0) {
    if (head.size() < FUJI_HEADER) throw Error("the Fujifilm header is cut short");
    candidates.push_back({be32(head, 84), be32(head, 88)});
  } else {
    auto [tiff, orientation] = _tiff_candidates(file);
    candidates = std::move(tiff);
    // Orientations outside the eight EXIF values mean nothing: treat as upright.
    result.orientation = orientation >= 1 && orientation <= 8 ? orientation : 1;
    // Scanned candidates carry no length, and false hits among them are left for the probe below
    // to drop.
    if (candidates.empty()) candidates = _scan_candidates(file);
  }

  // Points into candidates, which must not change from here on.
  const Candidate* chosen = nullptr;
  std::int64_t best_area = 0;
  for (const Candidate& c : candidates) {
    auto info = jpeg_info(file.read(c.offset, PROBE_SIZE));
    if (!info || !_sof_ok(info->marker)) continue;
    // Widened first, since 65535 x 65535 overflows a 32-bit int.
    const std::int64_t area = std::int64_t{info->width} * info->height;
    // On equal areas the earlier candidate stays.
    if (!chosen || area > best_area) {
      chosen = &c;
      best_area = area;
    }
  }
  if (!chosen) return result;
  // A zero length can still come from the fixed header, which bypasses the filter in
  // _tiff_candidates.
  const std::uint64_t length = chosen->length && *chosen->length != 0 ? *chosen->length : DEFAULT_LENGTH;
  result.jpeg = file.read(chosen->offset, static_cast<std::size_t>(length));
  return result;
}

Preview best_jpeg(const std::string& path) {
  FileSource file(path);
  return best_jpeg(file);
}

}  // namespace orvid::rawpreview
