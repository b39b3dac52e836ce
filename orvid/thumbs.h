#pragma once
// Small JPEG previews of photos and videos, kept in the data folder under a
// name made of the file's name and size (never its location), so every copy
// of a photo shares one thumbnail and anyone who knows name and size can find
// it. Made on demand (`make`, from the panel) and in the background from a
// priority queue worked by the thread "thumbnails". Source files are only read.
//
// Threads: `make` runs on the panel's request threads and on "thumbnails";
// `queue_file` on job threads, the watcher's flush thread and the indexer.
// The pictures themselves are made on the agent's worker pool (decoding is
// the CPU-heavy part); `make` waits for them at most its time-out.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "orvid/config.h"
#include "orvid/db.h"
#include "orvid/host.h"
#include "orvid/parts.h"
#include "orvid/plat_clock.h"

namespace orvid::thumbs {

inline constexpr int SIZE = 320;     // longest side of a thumbnail, pixels
inline constexpr int QUALITY = 62;   // JPEG quality, 0-100
// A source picture of more pixels than this gets no thumbnail: a bound on
// decoding time and memory for whatever lands on a drive (a 150-MP medium
// format JPEG passes; a 30,000 x 30,000 image does not).
inline constexpr std::int64_t MAX_PIXELS = 200'000'000;

inline constexpr std::chrono::seconds DEFAULT_TIMEOUT{25};
inline constexpr std::chrono::seconds QUEUE_WAIT{2};
inline constexpr std::chrono::seconds BUSY_WAIT{5};
// Priorities: copies just made, files the watcher saw arrive, a drive's newest media.
inline constexpr int PRIORITY_COPY = 1;
inline constexpr int PRIORITY_ARRIVAL = 2;
inline constexpr int PRIORITY_SCAN = 5;

// Extension sets, lower case, without the dot.
extern const std::set<std::string, std::less<>> PHOTO;
extern const std::set<std::string, std::less<>> VIDEO;
extern const std::set<std::string, std::less<>> MEDIA;
extern const std::set<std::string, std::less<>> RAW;

// SHA-1 of name, a tab and the size in decimal (absent counts 0), as 40
// lower-case hex digits. The name's bytes are hashed as they are.
std::string key_for(std::string_view name, std::optional<std::int64_t> size);
bool is_media(std::string_view name);

// A drive's present media files, newest modification first.
struct MediaFile {
  std::string path;  // drive-relative
  std::string name;
  std::int64_t size = 0;
  std::optional<double> mtime;
};
std::vector<MediaFile> newest_media(db::DB& db, const std::string& drive_id, std::int64_t limit);

// --- the image library: libvips (thumbs_image_posix.cpp) or WIC (thumbs_image_win.cpp) ---

// Starts the library once per process; false when it can't be started.
bool image_lib_ready();
// A photo: decoded (JPEG shrink-on-load, truncated data refused), turned
// upright by its EXIF orientation, fitted within SIZE x SIZE, RGB, JPEG
// QUALITY into `out`. Throws std::runtime_error when it can't.
void image_thumbnail(const std::string& path, const std::string& out);
// A picture as pixels: red, green and blue bytes, rows from the top.
struct RgbImage {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgb;  // width * height * 3 bytes
};
// A picture given as pixels (the Windows shell's), fitted and written the
// same way. Throws std::runtime_error when it can't.
void pixels_thumbnail(const RgbImage& img, const std::string& out);
// A RAW file through its embedded preview: true when written to `out`,
// false when the file holds no usable preview; throws on read and decode errors.
bool raw_thumbnail(const std::string& path, const std::string& out, int size, int quality);

// --- the service ---

class Thumbs final : public ThumbsPart, public ThumbQueue {
 public:
  // The Windows shell's picture of a file at a size (it may be larger);
  // nullopt when it has none. Given only on Windows builds.
  using ShellThumbnail = std::function<std::optional<RgbImage>(const std::string& path, int size)>;

  struct Entry {
    int priority = 1;
    std::uint64_t seq = 0;
    std::string path;
    std::string name;
    std::int64_t size = 0;
    bool operator<(const Entry& o) const { return priority != o.priority ? priority < o.priority : seq < o.seq; }
  };

  // Creates `root` (with parents). `mac`, `win` and `has_image_lib` are decided here.
  Thumbs(db::DB& db, config::Settings& cfg, AgentHost& ctx, std::string root, ShellThumbnail shell = nullptr);
  // Stops the worker, joins it and waits for pictures still being made.
  ~Thumbs() override;
  Thumbs(const Thumbs&) = delete;
  Thumbs& operator=(const Thumbs&) = delete;

  // `thumbs_enabled` and a way to make pictures; read at each use.
  bool available() const;
  std::string path_for(const std::string& key) const override;
  bool have(const std::string& key) const;
  // The thumbnail's path, made now when missing; nullopt when there is none
  // and none could be made within `timeout`. Not from a worker-pool thread.
  std::optional<std::string> make(const std::string& path, const std::optional<std::string>& name = std::nullopt,
                                  std::optional<std::int64_t> size = std::nullopt,
                                  std::chrono::milliseconds timeout = DEFAULT_TIMEOUT) override;

  // ThumbQueue: any thread.
  void queue_file(const std::string& path, const std::string& name, std::int64_t size,
                  int priority = PRIORITY_COPY) override;
  // ThumbsPart
  void start() override;
  void queue_drive(const Volume& drive) override;
  void stop() override { stop_.set(); }
  ThumbQueue* queue() override { return this; }

  // A copy is running; any error reading that gives false.
  bool busy() const;
  // The worker: `_step` until stop.
  void loop();
  // One turn of the worker: takes the next entry (waiting at most `wait`),
  // holds priority-5 work back while a copy runs, makes it. False when none came.
  bool _step(std::chrono::milliseconds wait);

  // The waiting entries in the order they will be taken (tests, status).
  std::vector<Entry> pending() const;
  bool queued(const std::string& key) const;

  const bool mac;            // Quick Look: macOS with `qlmanage` on PATH
  const bool win;            // Windows with its shell's thumbnails
  const bool has_image_lib;  // the image library could be started

  // The makers, each writing out + ".part" and moving it over `out`; each
  // turns its own errors into false.
  bool _quicklook(const std::string& path, const std::string& out, std::chrono::milliseconds timeout);
  bool _windows(const std::string& path, const std::string& out);
  bool _raw(const std::string& path, const std::string& out);
  bool _image_lib(const std::string& path, const std::string& out);

 private:
  // One thumbnail being made: later `make` calls for its key wait for it
  // instead of writing the same ".part" at the same time.
  struct Flight {
    plat::Event done;
  };
  class FlightDone;

  std::optional<Entry> _take(std::chrono::milliseconds wait);
  // Claims the key; the flight and whether this caller must make it.
  std::pair<std::shared_ptr<Flight>, bool> _claim(const std::string& key);
  void _land(const std::string& key);
  // The maker chain; runs on a pool thread. True when the thumbnail was made.
  bool _make_now(const std::string& path, const std::string& out, const std::string& ext,
                 std::chrono::milliseconds timeout);
  void _record_upload(const std::string& key);

  db::DB& db_;
  config::Settings& cfg_;
  AgentHost& ctx_;
  const std::string root_;
  ShellThumbnail shell_;

  mutable std::mutex mutex_;  // guards q_, queued_, seq_
  std::set<Entry> q_;
  std::set<std::string> queued_;  // keys waiting in q_ or being made by the worker
  std::uint64_t seq_ = 0;

  std::mutex flights_mutex_;  // guards flights_ and jobs_
  std::condition_variable jobs_done_;
  std::map<std::string, std::shared_ptr<Flight>> flights_;
  int jobs_ = 0;  // pool jobs of this service not yet finished or dropped

  plat::Event stop_;
  plat::Event wake_;
  std::thread worker_;
};

}  // namespace orvid::thumbs
