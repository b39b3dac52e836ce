/*
 * Runs the thumbnail service from the key that names a picture to the JPEG on disk and the row
 * that lists it for upload. Env supplies a service with its own folder, settings, log and fake
 * clock; tests pass a file to make() and decode what comes out, comparing pixels with a tolerance
 * because JPEG is lossy. RAW files are samples or small containers built here around a sample
 * JPEG. The makers of other systems are reached by faking the system and its tools, which the
 * tests do before Env builds the service. Two tests hold a fake tool in mid-run to check sharing
 * and time-outs.
 */
#include "orvid/thumbs.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <thread>

#include "orvid/plat.h"
#include "tests/thumbs_env.h"
#include "tests/thumbs_pictures.h"

namespace orvid::thumbs {
namespace {

namespace fs = std::filesystem;
using orvid::testing::read_file;
using testenv::difference;
using testenv::Env;
using testenv::mean;
using testenv::mirrored;
using testenv::Picture;
using testenv::picture;
using testenv::turned;
using orvid::testing::TempDir;
using orvid::testing::testdata;
using orvid::testing::write_file;

// A sample JPEG's bytes with its frame header's height and width (16-bit each) replaced.
std::string with_frame_size(std::string jpeg, const char (&height_width)[5]) {
  const auto sof = jpeg.find("\xFF\xC2");  // the samples are progressive
  if (sof == std::string::npos) throw std::runtime_error("no frame header");
  // Five bytes lie between the start of the marker and the height: the marker (2), the segment
  // length (2) and the sample precision (1). Height and width then take two bytes each.
  jpeg.replace(sof + 5, 4, height_width, 4);
  return jpeg;
}

// The upright sample with its EXIF orientation tag (1) set to another value.
std::string tagged(int orientation) {
  std::string jpeg = read_file(testdata("orientation/1.jpg"));
  // The length 8 is given because the entry contains zero bytes, at which a plain C string would
  // end.
  const std::string entry("\x12\x01\x03\x00\x01\x00\x00\x00", 8);  // tag 274, SHORT, one value (little-endian)
  const auto at = jpeg.find(entry);
  if (at == std::string::npos) throw std::runtime_error("no orientation tag");
  // The value follows the eight bytes of tag, type and count. Its low byte comes first, so one
  // byte is enough for the values 1 to 8.
  jpeg[at + entry.size()] = static_cast<char>(orientation);
  return jpeg;
}

// --- keys and names ---

TEST(ThumbKey, NameTabSizeAsSha1) {
  struct Case {
    std::string name;
    std::optional<std::int64_t> size;
    const char* key;
  };
  // A missing size and size 0 must give the same key. Since path_for() builds the file name from
  // the key, any change to these hashes would leave thumbnails already made unfound.
  const Case cases[] = {
      {"IMG_1.JPG", 123, "c139fd5510d4dbdff70b030034232abadb744917"},
      {"IMG_1.jpg", 123, "e78b459838f241b464178a6a3d6ccc8c862a9fa3"},  // the name is hashed unchanged
      {"a.jpg", std::nullopt, "517e9c054a57fb45dd686a7a3c14bf3fc7bf48f5"},
      {"a.jpg", 0, "517e9c054a57fb45dd686a7a3c14bf3fc7bf48f5"},
      {"Brudepar \xc3\xa5.jpg", 10, "882a4a7140cd06f7bee8ac833dda3ddb700ad14a"},
      {"\xff\xfe.jpg", 5, "fa8d1c8e7ee239639433a5561b9f36f0ccc18770"},  // not UTF-8: the bytes as they are
  };
  for (const auto& c : cases) EXPECT_EQ(key_for(c.name, c.size), c.key) << c.name;
}

TEST(ThumbKey, MediaNames) {
  // The ending after the last dot decides, whatever its case. A bare ".jpg" counts as media, which
  // std::filesystem's extension() would not give, as it treats such a name as having no extension.
  const std::pair<const char*, bool> cases[] = {
      {"IMG_1.JPG", true}, {"clip.MOV", true},  {"a.Cr3", true},     {"x.m2ts", true}, {".jpg", true},
      {"notes.txt", false}, {"jpg", false},     {"ends.", false},    {"a.jpg.zip", false},
      {"folder.jpg/x", false}, {"", false},
  };
  for (const auto& [name, media] : cases) EXPECT_EQ(is_media(name), media) << name;
  EXPECT_EQ(PHOTO.size(), 21u);
  EXPECT_EQ(VIDEO.size(), 9u);
  // 21 and 9 make 30, so no ending is both photo and video.
  EXPECT_EQ(MEDIA.size(), 30u);
  EXPECT_EQ(RAW.size(), 11u);
  // A RAW ending missing from PHOTO would be treated as a RAW file in one place and not as a photo
  // in another.
  for (const auto& ext : RAW) EXPECT_TRUE(PHOTO.count(ext)) << ext;
}

// --- make: the plain image path ---

TEST(ThumbMake, PhotoBecomesSmallRgbJpegAndIsListedForUpload) {
  Env e;
  const std::string src = e.sample("orientation/1.jpg", "IMG_1.JPG");
  const auto size = static_cast<std::int64_t>(fs::file_size(src));
  auto out = e.svc->make(src);
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, e.svc->path_for(key_for("IMG_1.JPG", size)));
  // The path ends in a 40-digit key and ".jpg", 44 characters together, so the substr picks the
  // first two digits of the key, which name the subfolder.
  EXPECT_EQ(*out, (e.tmp / "thumbs").generic_string() + "/" + out->substr(out->size() - 44, 2) + "/" +
                      key_for("IMG_1.JPG", size) + ".jpg");
  const Picture p = picture(*out);
  EXPECT_EQ(p.width, 240);
  EXPECT_EQ(p.height, 320);
  EXPECT_EQ(p.bands, 3);
  // The colours survive: the thumbnail looks like the photo.
  EXPECT_LT(difference(p, picture(testdata("orientation/1.jpg").string())), 8.0);
  // The picture is written under this name first; a leftover would mean that the last step didn't
  // happen.
  EXPECT_FALSE(fs::exists(*out + ".part"));
  EXPECT_EQ(e.upload_rows(), 1);

  // Made once for all copies: the source need not be there any more.
  fs::remove(src);
  // With name and size given, the key needs no look at the source, so the existing thumbnail is
  // found although the file is gone, and from another folder too.
  EXPECT_EQ(e.svc->make(src, "IMG_1.JPG", size), out);
  EXPECT_EQ(e.svc->make((e.tmp / "elsewhere/IMG_1.JPG").generic_string(), "IMG_1.JPG", size), out);
  // Without the thumbnail, a file that is not there gets none.
  EXPECT_FALSE(e.svc->make(src, "IMG_1.JPG", size + 1));
  // With no size given it has to be read from the file, which is gone, so even the existing
  // thumbnail can't be looked up.
  EXPECT_FALSE(e.svc->make(src));
}

TEST(ThumbMake, SettingsAndNamesThatMakeNothing) {
  Env e;
  const std::string src = e.sample("orientation/1.jpg", "a.jpg");
  EXPECT_FALSE(e.svc->make(e.file("notes.txt", "text")));
  // The name passed in decides whether the file is media, not the ending of the path.
  EXPECT_FALSE(e.svc->make(src, std::string("a.txt")));

  // Switching uploads off stops only the listing; the thumbnail is still made.
  e.cfg.set("thumbs_upload", false);
  auto out = e.svc->make(src);
  ASSERT_TRUE(out);
  EXPECT_EQ(e.upload_rows(), 0);

  e.cfg.set("thumbs_enabled", false);
  EXPECT_FALSE(e.svc->available());
  EXPECT_FALSE(e.svc->make(src)) << "not even the existing one";
  e.svc->queue_file(e.sample("orientation/2.jpg", "b.jpg"), "b.jpg", 5, 1);
  EXPECT_TRUE(e.svc->pending().empty());
}

TEST(ThumbMake, EveryExifOrientationComesOutUpright) {
  Env e;
  const Picture ref = picture(*e.svc->make(e.sample("orientation/1.jpg", "o1.jpg")));
  // The comparison can fail: the mirrored picture is far from the original.
  ASSERT_GT(difference(ref, mirrored(ref)), 20.0);
  for (int n = 1; n <= 8; ++n) {
    // The x keeps the first file's key apart from that of the reference "o1.jpg". With the same
    // name and size, make() would hand back the reference itself and the comparison would prove
    // nothing.
    const std::string name = "o" + std::to_string(n) + "x.jpg";
    auto out = e.svc->make(e.sample("orientation/" + std::to_string(n) + ".jpg", name));
    ASSERT_TRUE(out) << n;
    const Picture p = picture(*out);
    // The shape alone catches a missed quarter turn; mirrored or upside-down results need the
    // pixel comparison below.
    EXPECT_LT(p.width, p.height) << "portrait, orientation " << n;
    EXPECT_LT(difference(p, ref), 8.0) << "orientation " << n;
  }
}

// Every failure has to leave the same state: no thumbnail, no .part file, no upload row, and a log
// line with the file's name. A picture left behind after a failure would be found by its key and
// taken as good from then on.
TEST(ThumbMake, BadInputGetsNoThumbnailAndALogLine) {
  Env e;
  const std::string good = read_file(testdata("orientation/1.jpg"));
  // A JPEG whose frame header claims 30,000 x 30,000 pixels.
  const std::string huge = with_frame_size(good, "\x75\x30\x75\x30");
  const std::pair<std::string, std::string> cases[] = {
      {"empty.jpg", ""},
      {"cut.jpg", good.substr(0, good.size() / 2)},
      {"letter.jpg", "Dear couple, this is not a picture."},
      {"huge.jpg", huge},
      {"mislabelled.png", good.substr(0, 200)},
  };
  for (const auto& [name, bytes] : cases) {
    const std::string src = e.file(name, bytes);
    EXPECT_FALSE(e.svc->make(src)) << name;
    const std::string out = e.svc->path_for(key_for(name, static_cast<std::int64_t>(bytes.size())));
    EXPECT_FALSE(fs::exists(out)) << name;
    EXPECT_FALSE(fs::exists(out + ".part")) << name;
    EXPECT_NE(e.log_text().find("thumbnail failed for " + name + ": "), std::string::npos) << name;
  }
  EXPECT_NE(e.log_text().find("too large (30000 x 30000 pixels)"), std::string::npos);
  EXPECT_EQ(e.upload_rows(), 0);
}

// --- make: RAW files through their embedded previews ---

TEST(ThumbRaw, RealRawFiles) {
  Env e;
  struct Case {
    const char* file;
    int width, height;  // 0: no thumbnail
  };
  // The long side is brought down to 320: 1080 x 320 / 1620 gives 213. Previews that are already
  // smaller keep their size. Width 0 marks the samples that must end in a log line instead.
  const Case cases[] = {
      {"raw/Canon-R6-pruned.CR3", 320, 213},  // 1620 x 1080 preview, shrunk on load
      {"raw/sample.arw", 160, 120},           // never enlarged
      {"raw/Panasonic.rw2", 8, 8},
      {"raw/FujiFilm.raf", 8, 8},
      {"raw/CanonRaw.cr2", 0, 0},  // placeholder preview bytes
      {"raw/DNG.dng", 0, 0},
      {"raw/Nikon.nef", 0, 0},
  };
  for (const auto& c : cases) {
    const std::string name = plat::base_name(c.file);
    auto out = e.svc->make(e.sample(c.file, name));
    if (c.width == 0) {
      EXPECT_FALSE(out) << c.file;
      EXPECT_NE(e.log_text().find("thumbnail failed for " + name + ": no usable preview"), std::string::npos);
      continue;
    }
    ASSERT_TRUE(out) << c.file;
    const Picture p = picture(*out);
    EXPECT_EQ(p.width, c.width) << c.file;
    EXPECT_EQ(p.height, c.height) << c.file;
    EXPECT_EQ(p.bands, 3) << c.file;
  }
}

// A TIFF-structured RAW holding one JPEG through tags 513/514 and a container orientation.
std::string raw_with(const std::string& jpeg, int orientation) {
  auto le16 = [](int v) { return std::string{static_cast<char>(v & 0xFF), static_cast<char>(v >> 8)}; };
  auto le32 = [&](std::uint32_t v) { return le16(v & 0xFFFF) + le16(v >> 16); };
  // The header takes 8 bytes: the byte order, the number 42 and the offset of the directory, which
  // follows at once.
  std::string f = "II" + le16(42) + le32(8);
  f += le16(3);
  // A 16-bit value sits in the first half of the 4-byte value field; the zero fills up the rest so
  // that each entry stays 12 bytes long.
  f += le16(274) + le16(3) + le32(1) + le16(orientation) + le16(0);
  // Where the JPEG starts: 8 bytes of header, 2 for the entry count, 36 for three entries and 4
  // for the link to the next directory, 50 in all. A fourth entry would have to add 12 here.
  f += le16(513) + le16(4) + le32(1) + le32(8 + 2 + 36 + 4);
  f += le16(514) + le16(4) + le32(1) + le32(static_cast<std::uint32_t>(jpeg.size()));
  // Zero says that no further directory follows.
  f += le32(0);
  return f + jpeg;
}

// A container orientation that turns the picture replaces the JPEG's own tag. Applying both would
// turn the 6-and-6 case twice and leave it upside down. A container value of 1 leaves the decision
// to the JPEG's tag, and the mirrored value 2 changes nothing.
TEST(ThumbRaw, ContainerOrientationWinsOverTheJpegsOwnTag) {
  ASSERT_TRUE(image_lib_ready());
  const Picture upright = picture(testdata("orientation/1.jpg").string());
  const std::string plain = tagged(1);
  const std::string says6 = tagged(6);
  const Picture clockwise = turned(upright, 1);
  // Guards the comparisons below: with a picture that looks like its mirror image, a wrong result
  // could pass unnoticed.
  ASSERT_GT(difference(clockwise, mirrored(clockwise)), 20.0);

  TempDir tmp;
  struct Case {
    const char* what;
    std::string jpeg;
    int orientation;
    Picture want;
  };
  const Case cases[] = {
      {"container 6 turns a quarter clockwise", plain, 6, clockwise},
      {"container 1 applies the JPEG's 6", says6, 1, clockwise},
      {"container 6 leaves the JPEG's own 6 unapplied", says6, 6, clockwise},
      {"container 8 turns a quarter counter-clockwise", plain, 8, turned(upright, 3)},
      {"container 3 turns half", plain, 3, turned(upright, 2)},
      {"mirrored container values are not applied", plain, 2, upright},
  };
  for (const auto& c : cases) {
    const fs::path src = tmp / "x.dng", out = tmp / "x.jpg";
    write_file(src, raw_with(c.jpeg, c.orientation));
    ASSERT_TRUE(raw_thumbnail(src.string(), out.string(), SIZE, QUALITY)) << c.what;
    const Picture got = picture(out.string());
    // The shape is compared as well, since a missed quarter turn swaps width and height.
    EXPECT_EQ(got.width < got.height, c.want.width < c.want.height) << c.what;
    EXPECT_LT(difference(got, c.want), 8.0) << c.what;
  }
}

TEST(ThumbRaw, PreviewCutShortStillGivesAThumbnail) {
  TempDir tmp;
  const std::string jpeg = read_file(testdata("orientation/1.jpg"));
  std::string raw = raw_with(jpeg, 1);
  // Tag 514 still states the full length, so the preview now claims to run past the end of the
  // file. What is left keeps its header, hence the full 240 x 320. A plain JPEG cut short gets no
  // thumbnail, as cut.jpg shows in BadInputGetsNoThumbnailAndALogLine.
  raw.resize(raw.size() - jpeg.size() / 3);  // the end of the file cuts the preview
  write_file(tmp / "cut.nef", raw);
  ASSERT_TRUE(raw_thumbnail((tmp / "cut.nef").string(), (tmp / "t.jpg").string(), SIZE, QUALITY));
  const Picture p = picture((tmp / "t.jpg").string());
  EXPECT_EQ(p.width, 240);
  EXPECT_EQ(p.height, 320);
}

TEST(ThumbRaw, OffsetsPastTheEndGiveNone) {
  Env e;
  std::string raw = raw_with(std::string(64, 'x'), 1);
  // Byte 30 is the low byte of the second entry's value: 8 of header, 2 of count, 12 for the first
  // entry and 8 into the next. The offset goes from 50 to 127, while the file has just 114 bytes.
  raw[8 + 2 + 12 + 8] = '\x7F';  // the 513 offset far beyond the file
  const std::string src = e.file("far.cr2", raw);
  EXPECT_FALSE(e.svc->make(src));
  EXPECT_NE(e.log_text().find("thumbnail failed for far.cr2: no usable preview in the file"), std::string::npos);
}

// --- the makers of other systems ---

// Fake macOS tools: `nice` runs the rest, `qlmanage` writes a PNG preview
// (counting its runs), `sips` turns it into the JPEG. Each records its arguments.
struct FakeMac {
  // Two marker files in state steer the fake qlmanage: while "hold" exists it keeps running, and
  // with "blank" it ends without writing a preview. It logs its call before looking at either, so
  // a test can tell that it has started.
  testing::FakeTools tools;
  TempDir state;
  plat::ScopedOs os{plat::Os::mac};
  FakeMac() {
    const std::string log = (state / "calls").string();
    const std::string png = (state / "preview.png").string();
    // The fake sips only copies, so the "PNG" is a 40 x 30 JPEG made by the service's encoder.
    pixels_thumbnail(RgbImage{40, 30, std::vector<std::uint8_t>(40 * 30 * 3)}, png);
    // Drops "-n 15" and runs the rest in its place, so one preview leaves two log lines, one from
    // nice and one from qlmanage.
    tools.add("nice", "echo \"nice $*\" >> " + log + "\nshift 2\nexec \"$@\"");
    tools.add("qlmanage", "echo \"qlmanage $*\" >> " + log + "\n" +
                              "while [ -e " + (state / "hold").string() + " ]; do sleep 0.05; done\n" +
                              "[ -e " + (state / "blank").string() + " ] && exit 0\n" +
                              "out=\"$5\"; src=\"$6\"; cp " + png + " \"$out/$(basename \"$src\").png\"");
    // Argument 9 is the input and 11 the output, after the options and "--out". The braces matter:
    // the shell reads $11 as $1 followed by a 1.
    tools.add("sips", "echo \"sips $*\" >> " + log + "\n" +
                          "cp \"$9\" \"${11}\"");
  }
  // The log doesn't exist until a tool has run; an empty string lets callers poll it from the
  // start.
  std::string calls() { return fs::exists(state / "calls") ? read_file(state / "calls") : ""; }
};

TEST(ThumbQuickLook, MakesVideosThroughQlmanageAndSips) {
  FakeMac mac;
  Env e;
  ASSERT_TRUE(e.svc->mac);
  const std::string src = e.file("clip.MOV", "not really a movie");
  auto out = e.svc->make(src);
  ASSERT_TRUE(out);
  // 40 is the width of the fake preview, so the picture did come through the tools.
  EXPECT_EQ(picture(*out).width, 40);
  const std::string calls = mac.calls();
  // The temporary folder's name differs from run to run, so it is cut from the log: it starts 4
  // characters after " -o " begins and ends before the source path.
  const std::string tmp_dir = calls.substr(calls.find(" -o ") + 4, calls.find(" " + src) - calls.find(" -o ") - 4);
  EXPECT_EQ(plat::base_name(tmp_dir).rfind("orvid-thumb-", 0), 0u) << tmp_dir;
  EXPECT_EQ(calls, "nice -n 15 qlmanage -t -s 320 -o " + tmp_dir + " " + src + "\n" +
                       "qlmanage -t -s 320 -o " + tmp_dir + " " + src + "\n" +
                       "sips -s format jpeg -s formatOptions 62 -Z 320 " + tmp_dir + "/clip.MOV.png --out " + *out +
                       ".part\n");
  EXPECT_FALSE(fs::exists(tmp_dir)) << "the temporary folder is removed";
}

// When the tool gives no preview, a photo can still be decoded by the image library, which shows
// in the width of 240; a video has no second way.
TEST(ThumbQuickLook, NoPreviewFallsBackToTheImageLibraryForPhotosOnly) {
  FakeMac mac;
  write_file(mac.state / "blank", "");
  Env e;
  EXPECT_FALSE(e.svc->make(e.file("clip.mov", "movie")));
  auto out = e.svc->make(e.sample("orientation/1.jpg", "a.jpg"));
  ASSERT_TRUE(out);
  EXPECT_EQ(picture(*out).width, 240);
}

TEST(ThumbQuickLook, OnlyOnMacWithQlmanage) {
  {
    testing::FakeTools none;  // PATH has no qlmanage
    testing::EnvVar path("PATH", none.dir().string());
    plat::ScopedOs os(plat::Os::mac);
    Env e;
    EXPECT_FALSE(e.svc->mac);
  }
  FakeMac mac;
  // Here qlmanage is on the PATH but the system is not a Mac; the block above has it the other way
  // round. Both are needed.
  plat::ScopedOs other(plat::Os::other);
  Env e;
  EXPECT_FALSE(e.svc->mac);
  EXPECT_FALSE(e.svc->make(e.file("clip.mov", "movie"))) << "no video thumbnails without Quick Look";
}

TEST(ThumbMake, TwoCallersForOneKeyMakeItOnce) {
  FakeMac mac;
  write_file(mac.state / "hold", "");
  Env e;
  const std::string src = e.file("clip.mov", "movie");
  auto first = std::async(std::launch::async, [&] { return e.svc->make(src); });
  // Wait for the first maker to be inside qlmanage, then ask again.
  for (int i = 0; i < 2000 && mac.calls().find("qlmanage -t") == std::string::npos; ++i) {
    // Real time, not the fake clock, because the tool is a real process; the loop gives up after
    // about 20 seconds.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_NE(mac.calls().find("qlmanage -t"), std::string::npos);
  auto second = std::async(std::launch::async, [&] { return e.svc->make(src); });
  // Two waiters while the tool is still held show that the second call joined the first. Removing
  // "hold" earlier could let the first finish, and the second would simply find the finished file.
  ASSERT_TRUE(e.host.fake_clock.await_waiting(2));  // both wait for the one picture
  fs::remove(mac.state / "hold");
  const auto a = first.get(), b = second.get();
  ASSERT_TRUE(a);
  EXPECT_EQ(a, b);
  const std::string calls = mac.calls();
  std::size_t runs = 0;
  // Counts sips because it is logged once per picture, while qlmanage appears twice, once within
  // the line of nice.
  for (auto at = calls.find("sips "); at != std::string::npos; at = calls.find("sips ", at + 1)) ++runs;
  EXPECT_EQ(runs, 1u);
}

TEST(ThumbMake, CallerGivesUpAfterItsTimeoutAndThePictureStillLands) {
  FakeMac mac;
  write_file(mac.state / "hold", "");
  Env e;
  const std::string src = e.file("clip.mov", "movie");
  // "movie" has five bytes, which gives the size for the key.
  const std::string out = e.svc->path_for(key_for("clip.mov", 5));
  auto asked = std::async(std::launch::async,
                          [&] { return e.svc->make(src, std::nullopt, std::nullopt, std::chrono::seconds(12)); });
  ASSERT_TRUE(e.host.fake_clock.await_waiting(1));
  e.host.fake_clock.advance(std::chrono::seconds(12));
  // The time-out ends only the caller's wait. The maker is still held in qlmanage, so there is no
  // file yet.
  EXPECT_FALSE(asked.get());
  EXPECT_FALSE(fs::exists(out));
  // Must come before the reset, which waits for the maker; with the tool still held, that wait
  // would not end.
  fs::remove(mac.state / "hold");
  e.svc.reset();  // waits for the picture still being made
  EXPECT_TRUE(fs::exists(out));
  EXPECT_EQ(e.upload_rows(), 1);
}

TEST(ThumbWindows, ShellPictureIsScaledAndEncoded) {
  ASSERT_TRUE(image_lib_ready());
  plat::ScopedOs os(plat::Os::windows);
  // A wide picture, red on the left half and blue on the right.
  RgbImage wide{1000, 500, std::vector<std::uint8_t>(1000 * 500 * 3)};
  for (std::size_t px = 0; px < 1000 * 500; ++px) {
    const bool left = px % 1000 < 500;
    // Three bytes to a pixel: red is at offset 0 and blue at 2, with green left at zero.
    wide.rgb[px * 3] = left ? 220 : 0;
    wide.rgb[px * 3 + 2] = left ? 0 : 220;
  }
  std::vector<std::string> asked;
  // Stands in for the system's picture source. It notes each request in asked, which is declared
  // before Env and so outlives the service that calls it.
  Env e([&](const std::string& path, int size) -> std::optional<RgbImage> {
    asked.push_back(plat::base_name(path) + "@" + std::to_string(size));
    if (plat::base_name(path) == "none.mov") return std::nullopt;
    return wide;
  });
  ASSERT_TRUE(e.svc->win);
  auto out = e.svc->make(e.file("clip.mov", "movie"));
  ASSERT_TRUE(out);
  const Picture p = picture(*out);
  // 1000 x 500 shrinks to 320 x 160, so the border between the colours falls at x = 160.
  EXPECT_EQ(p.width, 320);
  EXPECT_EQ(p.height, 160);
  EXPECT_EQ(p.bands, 3);
  // The sampled squares span x 40 to 120 and 200 to 280, well clear of the border, where scaling
  // and JPEG blur the colours. Red on the left and blue on the right also show that the channels
  // were not swapped.
  EXPECT_NEAR(mean(p, 40, 40, 80, 80, 0), 220, 6);
  EXPECT_NEAR(mean(p, 200, 40, 80, 80, 2), 220, 6);
  EXPECT_NEAR(mean(p, 200, 40, 80, 80, 0), 0, 6);
  EXPECT_FALSE(e.svc->make(e.file("none.mov", "movie")));
  // One request for each file, at the thumbnail's size; a file without a picture is not asked for
  // again.
  EXPECT_EQ(asked, (std::vector<std::string>{"clip.mov@320", "none.mov@320"}));
}

}  // namespace
}  // namespace orvid::thumbs
