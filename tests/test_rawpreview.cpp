/*
 * Checks how an embedded JPEG preview is found in camera raw files. Most tests build a small file
 * in memory from fake JPEG heads and TIFF directories, then look either at the list of candidates
 * or at the preview finally chosen. Candidates come from the directory walk, from a header
 * pointer, or from a scan for JPEG starts, and the choice among them rests on the frame header
 * that each one's bytes contain. Offsets must be known before they are written, so the builder's
 * calls run in file order and forward references are computed or patched afterwards.
 */
#include "orvid/rawpreview.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tests/testlib.h"

namespace orvid::rawpreview {
namespace {

using orvid::testing::testdata;

// The head of a JPEG: SOI, an APP0 segment, then a frame header of `marker`.
std::string fake_jpeg(int marker, int width, int height, std::size_t total = 64) {
  // Lengths are given explicitly because the literals contain zero bytes. The APP0 segment takes 2
  // marker bytes, 2 length bytes and 14 of content, which puts the frame header at offset 20.
  std::string j("\xFF\xD8\xFF\xE0\x00\x10", 6);
  j += std::string("JFIF\0\x01\x01\0\0\x01\0\x01\0\0", 14);
  j += {'\xFF', static_cast<char>(marker), '\x00', '\x11', '\x08'};
  // A frame header stores height before width, both high byte first: a height of 480 is 0x01 0xE0.
  j += {static_cast<char>(height >> 8), static_cast<char>(height & 0xFF)};
  j += {static_cast<char>(width >> 8), static_cast<char>(width & 0xFF)};
  j += std::string("\x03\x01\x22\x00\x02\x11\x01\x03\x11\x01", 10);
  // The head is 39 bytes long and a smaller total does not cut it. The padding has no 0xFF, so it
  // cannot look like another JPEG start.
  if (j.size() < total) j.resize(total, '\x55');
  return j;
}

// One 12-byte directory entry. The value field holds either the value itself or the offset of data
// stored elsewhere.
struct Tag {
  std::uint16_t tag;
  std::uint16_t type;
  std::uint32_t count;
  std::uint32_t value;
};

// Builds a TIFF-structured file: a header, IFDs and data blocks, in either byte order.
class Tiff {
 public:
  // Writes the 8-byte header with a first-directory offset of 0, which ifd() or set_first() fills
  // in later.
  explicit Tiff(bool little = true, std::uint16_t magic = 42) : little_(little) {
    bytes_ = little ? "II" : "MM";
    put16(magic);
    put32(0);
  }
  // Appends an IFD; returns its offset. The first one added becomes the top IFD.
  std::uint32_t ifd(const std::vector<Tag>& tags, std::uint32_t next = 0) {
    const auto at = static_cast<std::uint32_t>(bytes_.size());
    // Zero can stand for "none yet" because the header occupies the first 8 bytes, so no directory
    // starts there.
    if (at_first_ == 0) {
      at_first_ = at;
      patch32(4, at);
    }
    put16(static_cast<std::uint16_t>(tags.size()));
    for (const Tag& t : tags) {
      put16(t.tag);
      put16(t.type);
      put32(t.count);
      // Type 3 is a 16-bit value that fills the first two bytes of the field. In big-endian order
      // 6 must be 00 06 00 00; written as 32 bits it would land in the last two bytes and read as
      // 0.
      if (t.type == 3) {
        put16(static_cast<std::uint16_t>(t.value));
        put16(0);
      } else {
        put32(t.value);
      }
    }
    put32(next);
    return at;
  }
  // Returns the block's offset, so a block is added before the directory that refers to it.
  std::uint32_t data(const std::string& block) {
    const auto at = static_cast<std::uint32_t>(bytes_.size());
    bytes_ += block;
    return at;
  }
  // Where the next ifd() or data() will land.
  std::uint32_t end() const { return static_cast<std::uint32_t>(bytes_.size()); }
  void set_first(std::uint32_t offset) { patch32(4, offset); }
  // The next offset follows the 2-byte count and the 12-byte entries, so with 2 entries it sits 26
  // bytes in. The count passed must match the directory, or an entry is overwritten.
  void set_next(std::uint32_t ifd_offset, std::uint16_t entries, std::uint32_t next) {
    patch32(ifd_offset + 2 + entries * 12u, next);
  }
  const std::string& bytes() const { return bytes_; }
  // Overwrites four bytes that must already exist; there is no range check. Big-endian order
  // starts with shift 24, little-endian with shift 0.
  void patch32(std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) {
      const int shift = little_ ? 8 * i : 8 * (3 - i);
      bytes_[at + i] = static_cast<char>((v >> shift) & 0xFF);
    }
  }

 private:
  void put16(std::uint16_t v) {
    char b[2] = {static_cast<char>(v & 0xFF), static_cast<char>(v >> 8)};
    if (!little_) std::swap(b[0], b[1]);
    bytes_.append(b, 2);
  }
  void put32(std::uint32_t v) {
    // Room is made first because patch32 only overwrites.
    bytes_.append(4, '\0');
    patch32(bytes_.size() - 4, v);
  }
  bool little_;
  std::string bytes_;
  std::uint32_t at_first_ = 0;
};

Preview best_of(const std::string& bytes) {
  BytesSource s(bytes);
  return best_jpeg(s);
}

// Empty both when there is no preview and when the preview has no readable frame header.
std::optional<JpegInfo> info_of(const Preview& p) { return p.jpeg ? jpeg_info(*p.jpeg) : std::nullopt; }

// --- jpeg_info ---

TEST(JpegInfo, FrameHeadersAndDamagedHeads) {
  const std::string base = fake_jpeg(0xC0, 640, 480);
  struct Case {
    const char* what;
    std::string head;
    std::optional<JpegInfo> want;
  };
  std::string fill = base;
  // Position 2 is just after the two-byte start marker, where the next marker is expected.
  fill.insert(2, "\xFF\xFF", 2);  // fill bytes before the next marker
  std::string restart = base;
  restart.insert(2, "\xFF\xD0\xFF\x01", 4);  // markers without a length
  // A scan segment of length 8 placed ahead of the otherwise good frame: the search has to stop at
  // the scan and not go on to find that frame.
  std::string scan_first("\xFF\xD8\xFF\xDA\x00\x08", 6);
  scan_first += base.substr(2);
  // The cut head of 28 bytes ends after the first byte of the width, one byte short of giving both
  // dimensions.
  const Case cases[] = {
      {"baseline", base, JpegInfo{0xC0, 640, 480}},
      {"progressive", fake_jpeg(0xC2, 6000, 4000), JpegInfo{0xC2, 6000, 4000}},
      {"lossless is reported, not judged", fake_jpeg(0xC3, 10, 20), JpegInfo{0xC3, 10, 20}},
      {"fill bytes", fill, JpegInfo{0xC0, 640, 480}},
      {"restart and TEM markers", restart, JpegInfo{0xC0, 640, 480}},
      {"not a JPEG", "GIF89a" + base, std::nullopt},
      {"empty", "", std::nullopt},
      {"frame header cut short", base.substr(0, 28), std::nullopt},  // the frame starts at 20
      {"scan before any frame", scan_first, std::nullopt},
      {"garbage where a marker belongs", std::string("\xFF\xD8\x00\x00\x00\x00", 6), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(jpeg_info(c.head), c.want) << c.what;
}

TEST(JpegInfo, HuffmanTableIsNotAFrame) {
  // Marker 0xC4 lies among the frame markers' numbers but holds Huffman tables. It must be skipped
  // by its length, 4, to reach the real 0xC1 frame behind it.
  std::string j("\xFF\xD8\xFF\xC4\x00\x04\x00\x00", 8);
  j += fake_jpeg(0xC1, 33, 44).substr(2);
  EXPECT_EQ(jpeg_info(j), (JpegInfo{0xC1, 33, 44}));
}

// --- the IFD walk ---

TEST(TiffCandidates, LargePreviewInSubIfdWinsOverSmallThumbnail) {
  Tiff t;
  const std::uint32_t small = t.data(fake_jpeg(0xC0, 160, 120, 200));
  const std::uint32_t large = t.data(fake_jpeg(0xC0, 1616, 1080, 500));
  // The top directory has to name this offset before it is written: 2 count bytes, 4 entries of
  // 12, 4 bytes of next offset, then the 64-byte gap. The assertion below confirms the sum.
  const std::uint32_t sub = t.end() + 2 + 4 * 12 + 4 + 64;  // placed after the top IFD and a gap
  t.ifd({{513, 4, 1, small}, {514, 4, 1, 200}, {330, 4, 1, sub}, {274, 3, 1, 6}});
  t.data(std::string(64, '\0'));
  ASSERT_EQ(t.end(), sub);
  // The large preview is stored as a single strip with compression 7, not through the 513/514
  // pair. Its orientation of 3 differs from the top directory's 6, so a mix-up would show.
  t.ifd({{259, 3, 1, 7}, {273, 4, 1, large}, {279, 4, 1, 500}, {274, 3, 1, 3}});

  BytesSource s(t.bytes());
  auto [cands, orientation] = _tiff_candidates(s);
  EXPECT_EQ(cands, (std::vector<Candidate>{{small, 200}, {large, 500}}));
  EXPECT_EQ(orientation, 6) << "only the top IFD's orientation counts";
  const Preview p = best_of(t.bytes());
  EXPECT_EQ(info_of(p), (JpegInfo{0xC0, 1616, 1080}));
  EXPECT_EQ(p.jpeg->size(), 500u);
  EXPECT_EQ(p.orientation, 6);
}

TEST(TiffCandidates, BigEndianAndOtherMagics) {
  for (std::uint16_t magic : {42, 0x4F52, 0x5352, 0x55}) {
    Tiff t(false, magic);
    const std::uint32_t jpeg = t.data(fake_jpeg(0xC0, 300, 200, 100));
    t.ifd({{513, 4, 1, jpeg}, {514, 4, 1, 100}, {274, 3, 1, 8}});
    BytesSource s(t.bytes());
    auto [cands, orientation] = _tiff_candidates(s);
    EXPECT_EQ(cands, (std::vector<Candidate>{{jpeg, 100}})) << magic;
    EXPECT_EQ(orientation, 8) << magic;
  }
  // Same kind of directory, but the magic number is not an accepted one, so its entries must not
  // be read.
  Tiff wrong(true, 43);
  wrong.ifd({{513, 4, 1, 8}, {514, 4, 1, 100}});
  BytesSource s(wrong.bytes());
  EXPECT_TRUE(_tiff_candidates(s).first.empty());
}

TEST(TiffCandidates, WhichEntriesMakeACandidate) {
  struct Case {
    const char* what;
    std::vector<Tag> tags;
    std::vector<Candidate> want;
  };
  // An offset and a nonzero length below MAX_JPEG are both needed, and a strip also needs JPEG
  // compression and a count of one. For tag 46 the entry's count is the length, hence 4321 bytes
  // at 700. Offsets such as 900 lie past the end of these tiny files, so listing a candidate does
  // not depend on its bytes being there.
  const Case cases[] = {
      {"strip with JPEG compression 6", {{259, 3, 1, 6}, {273, 4, 1, 900}, {279, 4, 1, 50}}, {{900, 50}}},
      {"strip without compression", {{273, 4, 1, 900}, {279, 4, 1, 50}}, {}},
      {"uncompressed strip", {{259, 3, 1, 1}, {273, 4, 1, 900}, {279, 4, 1, 50}}, {}},
      {"two strips", {{259, 3, 1, 7}, {273, 4, 2, 900}, {279, 4, 2, 50}}, {}},
      {"embedded JPEG tag 46", {{46, 7, 4321, 700}}, {{700, 4321}}},
      {"offset without length", {{513, 4, 1, 900}}, {}},
      {"zero length", {{513, 4, 1, 900}, {514, 4, 1, 0}}, {}},
      {"zero offset", {{513, 4, 1, 0}, {514, 4, 1, 10}}, {}},
      {"length at the limit", {{513, 4, 1, 900}, {514, 4, 1, MAX_JPEG}}, {}},
      {"length below the limit", {{513, 4, 1, 900}, {514, 4, 1, MAX_JPEG - 1}}, {{900, MAX_JPEG - 1}}},
      {"later entry of a tag replaces the earlier", {{513, 4, 1, 800}, {514, 4, 1, 10}, {513, 4, 1, 900}},
       {{900, 10}}},
      {"SHORT length reads two bytes", {{513, 4, 1, 900}, {514, 3, 1, 77}}, {{900, 77}}},
  };
  for (const auto& c : cases) {
    // Byte order matters most for the 16-bit length: in a big-endian file, reading 77 as four
    // bytes would give 5046272.
    for (bool little : {true, false}) {
      Tiff t(little);
      t.ifd(c.tags);
      BytesSource s(t.bytes());
      EXPECT_EQ(_tiff_candidates(s).first, c.want) << c.what << (little ? " II" : " MM");
    }
  }
}

TEST(TiffCandidates, LoopingChainsEndQuietly) {
  for (const char* name : {"tiff/test_ifd_loop_to_self.tif", "tiff/test_ifd_loop_to_first.tif",
                           "tiff/tiff_with_subifd_chain.tif"}) {
    FileSource f(testdata(name).string());
    EXPECT_NO_THROW(_tiff_candidates(f)) << name;
    EXPECT_FALSE(best_jpeg(testdata(name).string()).jpeg) << name;
  }
  // An IFD whose next offset and SubIFD both point at itself.
  Tiff t;
  const std::uint32_t jpeg = t.data(fake_jpeg(0xC0, 20, 10, 64));
  // Taken before the directory is added, so the directory can name its own offset. It must be
  // visited once and give one candidate.
  const std::uint32_t self = t.end();
  t.ifd({{513, 4, 1, jpeg}, {514, 4, 1, 64}, {330, 4, 1, self}}, self);
  BytesSource s(t.bytes());
  EXPECT_EQ(_tiff_candidates(s).first, (std::vector<Candidate>{{jpeg, 64}}));
}

TEST(TiffCandidates, VisitsAtMost64Ifds) {
  Tiff t;
  const std::uint32_t jpeg = t.data(fake_jpeg(0xC0, 20, 10, 64));
  std::uint32_t previous = 0;
  for (int i = 0; i < 70; ++i) {
    // The lengths run from 64 to 133, so all 70 candidates differ and the number returned equals
    // the number of directories visited.
    const std::uint32_t at = t.ifd({{513, 4, 1, jpeg}, {514, 4, 1, 64u + i}});
    // A directory's successor has no offset until it is appended, so the link is patched in one
    // step later. Zero means there is no predecessor yet.
    if (previous) t.set_next(previous, 2, at);
    previous = at;
  }
  BytesSource s(t.bytes());
  EXPECT_EQ(_tiff_candidates(s).first.size(), 64u);
}

TEST(TiffCandidates, OversizedCountsAndShortReads) {
  // An IFD claiming 1001 entries is skipped, its next IFD with it.
  Tiff big;
  big.ifd({{513, 4, 1, 8}, {514, 4, 1, 10}});
  std::string bytes = big.bytes();
  // The directory starts right after the 8-byte header, so bytes 8 and 9 are its entry count, low
  // byte first: 1001 becomes E9 03.
  bytes[8] = static_cast<char>(1001 & 0xFF);
  bytes[9] = static_cast<char>(1001 >> 8);
  BytesSource s1(bytes);
  EXPECT_TRUE(_tiff_candidates(s1).first.empty());

  // Entries cut short by the end of the file: the complete ones count.
  Tiff cut;
  cut.ifd({{513, 4, 1, 100}, {514, 4, 1, 10}, {46, 7, 99, 300}});
  // Keeps the header, the count, two whole entries and 5 bytes of the third, 39 bytes in all. The
  // 513/514 pair survives and the tag 46 entry is lost.
  const std::string partial = cut.bytes().substr(0, 8 + 2 + 2 * 12 + 5);
  BytesSource s2(partial);
  EXPECT_EQ(_tiff_candidates(s2).first, (std::vector<Candidate>{{100, 10}}));

  // First IFD offset past the end, and a file shorter than a header.
  Tiff past;
  past.set_first(1u << 30);
  BytesSource s3(past.bytes());
  EXPECT_TRUE(_tiff_candidates(s3).first.empty());
  BytesSource s4(std::string("II*", 3));
  EXPECT_TRUE(_tiff_candidates(s4).first.empty());
}

TEST(TiffCandidates, SubIfdListsAreFollowedInOrder) {
  Tiff t;
  const std::uint32_t a = t.data(fake_jpeg(0xC0, 20, 10, 64));
  const std::uint32_t b = t.data(fake_jpeg(0xC0, 40, 10, 64));
  // Room for two directory offsets, patched once both directories exist. With a count of 2 the
  // entry's value points to this list; with a count of 1, as in the earlier tests, it is the
  // directory's offset itself.
  const std::uint32_t list = t.data(std::string(8, '\0'));
  const std::uint32_t ifd_a = t.ifd({{513, 4, 1, a}, {514, 4, 1, 64}});
  const std::uint32_t ifd_b = t.ifd({{513, 4, 1, b}, {514, 4, 1, 65}});
  const std::uint32_t top = t.ifd({{330, 4, 2, list}});
  // The top directory is added last because it needs the list, so the header, which still names
  // the first one added, has to be redirected.
  t.set_first(top);
  t.patch32(list, ifd_a);
  t.patch32(list + 4, ifd_b);
  BytesSource s(t.bytes());
  EXPECT_EQ(_tiff_candidates(s).first, (std::vector<Candidate>{{a, 64}, {b, 65}}));

  // The same list cut short by the end of the file is an error for the caller.
  t.patch32(top + 2 + 8, t.end() - 4);
  // The value field of the first entry starts 10 bytes into the directory. It now points 4 bytes
  // before the end, where just half of the 8-byte list fits.
  BytesSource cut(t.bytes());
  EXPECT_THROW(_tiff_candidates(cut), Error);
}

// --- choosing the preview ---

TEST(BestJpeg, ChoosesLargestAcceptedFrameFirstOnTies) {
  // 300 x 200 and 200 x 300 both cover 60000 pixels, so the tie goes to the one listed first. The
  // 6000 x 4000 frame would win by size but is lossless and not accepted, and the fourth block is
  // no JPEG at all.
  Tiff t;
  const std::uint32_t first = t.data(fake_jpeg(0xC0, 300, 200, 80));
  const std::uint32_t same = t.data(fake_jpeg(0xC2, 200, 300, 90));
  const std::uint32_t lossless = t.data(fake_jpeg(0xC3, 6000, 4000, 100));
  const std::uint32_t broken = t.data(std::string(100, 'x'));
  const std::uint32_t top = t.ifd({{513, 4, 1, first}, {514, 4, 1, 80}, {46, 7, 90, same},
                                   {273, 4, 1, lossless}, {279, 4, 1, 100}, {259, 3, 1, 7}});
  // The next directory is written immediately after this call, so the current end is its offset.
  t.set_next(top, 6, t.end());
  t.ifd({{513, 4, 1, broken}, {514, 4, 1, 100}});
  const Preview p = best_of(t.bytes());
  ASSERT_TRUE(p.jpeg);
  EXPECT_EQ(*p.jpeg, t.bytes().substr(first, 80));
}

TEST(BestJpeg, ScanFindsJpegStartsOnlyInTheFirstSixMiB) {
  // Leading zeros are no TIFF header, so the preview can be found just by the scan, which knows
  // where a JPEG starts but not how long it is.
  std::string early(1000, '\0');
  early += fake_jpeg(0xC0, 50, 40, 100);
  Preview p = best_of(early);
  EXPECT_EQ(info_of(p), (JpegInfo{0xC0, 50, 40}));
  EXPECT_EQ(p.jpeg->size(), 100u) << "a read reaching the end returns what is there";

  // The JPEG starts exactly at the limit, the first offset that the scan no longer covers.
  std::string late(SCAN_LIMIT, '\0');
  late += fake_jpeg(0xC0, 50, 40, 100);
  EXPECT_FALSE(best_of(late).jpeg);
}

TEST(BestJpeg, ScanKeepsTwelveStarts) {
  std::string many;
  // Starts lie 8 bytes apart, at 0, 8 and so on up to 96; the thirteenth is the one dropped.
  for (int i = 0; i < 13; ++i) many += std::string("\xFF\xD8\xFF", 3) + std::string(5, 'a');
  BytesSource s(many);
  const auto cands = _scan_candidates(s);
  ASSERT_EQ(cands.size(), 12u);
  EXPECT_EQ(cands[1].offset, 8u);
  EXPECT_FALSE(cands[0].length);
  // Overlapping starts: the search goes on 3 bytes after each.
  const std::string two_starts("\xFF\xD8\xFF\xD8\xFF", 5);
  // The second start would be at offset 2, but the search resumes at 3 and passes it.
  BytesSource overlap(two_starts);
  EXPECT_EQ(_scan_candidates(overlap), (std::vector<Candidate>{{0, std::nullopt}}));
}

TEST(BestJpeg, FujifilmHeaderPointer) {
  std::string raf = "FUJIFILMCCD-RAW 0201FF383501";
  raf.resize(100, '\0');
  const std::string jpeg = fake_jpeg(0xC0, 160, 120, 200);
  auto put_be32 = [&](std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) raf[at + i] = static_cast<char>(v >> (24 - 8 * i));
  };
  // The pointer is two big-endian words, the offset at 84 and the length at 88. A length of 150
  // for a 200-byte JPEG shows that the pointer is used, since a scan would return everything up to
  // the end. The 90-byte file further down ends in the middle of the length.
  put_be32(84, 100);
  put_be32(88, 150);
  raf += jpeg;
  const Preview p = best_of(raf);
  EXPECT_EQ(*p.jpeg, jpeg.substr(0, 150));
  EXPECT_EQ(p.orientation, 1);

  // A huge claimed length reads only what the file holds.
  put_be32(88, 0xFFFFFFFF);
  EXPECT_EQ(best_of(raf).jpeg->size(), 200u);
  // A header cut short of its pointer is an error.
  EXPECT_THROW(best_of(raf.substr(0, 90)), Error);
}

TEST(BestJpeg, ContainerOrientationOutsideTheEightValuesIsUpright) {
  Tiff t;
  const std::uint32_t jpeg = t.data(fake_jpeg(0xC0, 20, 10, 64));
  // Orientation values run from 1 to 8, so 9 is replaced by 1, which means upright.
  t.ifd({{513, 4, 1, jpeg}, {514, 4, 1, 64}, {274, 3, 1, 9}});
  EXPECT_EQ(best_of(t.bytes()).orientation, 1);
}

// --- real camera files ---

TEST(BestJpeg, RealRawFiles) {
  struct Case {
    const char* file;
    std::optional<JpegInfo> want;  // of the chosen preview
    std::size_t bytes;
  };
  // For the first row the expected size is the file's size minus the offset where the JPEG starts,
  // 389840 bytes, because a scanned candidate runs to the end of the file.
  const Case cases[] = {
      // Not TIFF-structured: found by the scan, read to the end of the file.
      {"raw/Canon-R6-pruned.CR3", JpegInfo{0xC0, 1620, 1080}, 492016 - 102176},
      {"raw/FujiFilm.raf", JpegInfo{0xC0, 8, 8}, 12167},
      {"raw/Panasonic.rw2", JpegInfo{0xC0, 8, 8}, 10785},
      // The large preview lies past the end of this cut file; the thumbnail is whole.
      {"raw/sample.arw", JpegInfo{0xC0, 160, 120}, 3598},
      // Real structures whose preview bytes are placeholder text.
      {"raw/CanonRaw.cr2", std::nullopt, 0},
      {"raw/Nikon.nef", std::nullopt, 0},
      {"raw/DNG.dng", std::nullopt, 0},
  };
  for (const auto& c : cases) {
    const Preview p = best_jpeg(testdata(c.file).string());
    EXPECT_EQ(p.orientation, 1) << c.file;
    // A size of 0 marks a row that expects no preview; the loop must go on before the preview is
    // dereferenced.
    if (c.bytes == 0) {
      EXPECT_FALSE(p.jpeg) << c.file;
      continue;
    }
    ASSERT_TRUE(p.jpeg) << c.file;
    EXPECT_EQ(p.jpeg->size(), c.bytes) << c.file;
    EXPECT_EQ(jpeg_info(*p.jpeg), c.want) << c.file;
  }
}

TEST(BestJpeg, UnreadableFileIsAnError) {
  // A file that cannot be opened has to raise an error, unlike a readable file without a preview,
  // which gives an empty result.
  EXPECT_THROW(best_jpeg("/nonexistent/file.cr2"), Error);
}

}  // namespace
}  // namespace orvid::rawpreview
