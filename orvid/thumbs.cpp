/*
 * Makes small JPEG previews of photos and videos and keeps them in a folder tree, under a key made
 * from a file's name and size. Requests come straight to make or through a queue that one worker
 * thread empties into make. There the first caller for a key posts a job to the shared pool, and
 * others asking meanwhile wait for the same flight. The job tries the makers that suit the
 * platform and file type, then notes the key for upload. One mutex guards the queue, another the
 * flights and the job count, and the destructor waits for both worker and jobs.
 */
#include "orvid/thumbs.h"

#include <algorithm>
#include <filesystem>
#include <random>

#include "orvid/crypto.h"
#include "orvid/log.h"
#include "orvid/plat.h"
#include "orvid/plat_pool.h"
#include "orvid/proc.h"

namespace orvid::thumbs {

namespace fs = std::filesystem;

const std::set<std::string, std::less<>> PHOTO = {
    "arw", "cr2", "cr3", "dng", "gif", "heic", "heif", "jpeg", "jpg", "nef",  "nrw",
    "orf", "pef", "png", "psd", "raf", "rw2", "srw",  "tif",  "tiff", "webp"};
const std::set<std::string, std::less<>> VIDEO = {"3gp", "avi", "crm", "m2ts", "m4v",
                                                  "mov", "mp4", "mts", "mxf"};
// Built from PHOTO and VIDEO when the program starts, so it must stay below them in this file.
const std::set<std::string, std::less<>> MEDIA = [] {
  auto all = PHOTO;
  all.insert(VIDEO.begin(), VIDEO.end());
  return all;
}();
// Each of these is in PHOTO too; _make_now uses this set to choose _raw over _image_lib.
const std::set<std::string, std::less<>> RAW = {"arw", "cr2", "cr3", "dng", "nef", "nrw",
                                                "orf", "pef", "raf", "rw2", "srw"};

namespace {

// The log line of a thumbnail that could not be made.
void log_failure(const std::string& path, const std::string& what) {
  log::error("thumbnail failed for " + plat::base_name(path), what);
}

// Moves a finished ".part" over the thumbnail in one step, so a thumbnail
// file is either absent or complete.
void land_part(const std::string& part, const std::string& out) { fs::rename(part, out); }

// Takes a single file or a whole folder, and ignores a failure to remove it.
void remove_quietly(const fs::path& p) {
  std::error_code ec;
  fs::remove_all(p, ec);
}

// Runs a maker that writes out + ".part" and moves its file over `out` when
// it says it made one; its errors become a log line and a failure.
template <class F>
bool via_part(const std::string& path, const std::string& out, F&& write) {
  // The part file lies beside its target, so the rename stays within one file system.
  const std::string part = out + ".part";
  try {
    if (write(part)) {
      land_part(part, out);
      return true;
    }
  } catch (const std::exception& e) {
    log_failure(path, e.what());
  }
  // Reached when the maker said no, when it threw and when the rename failed, so no half-written
  // file stays behind.
  remove_quietly(part);
  return false;
}

// A new empty folder "orvid-thumb-..." in the system's temporary area; "" when none could be made.
fs::path fresh_temp_dir() {
  std::error_code ec;
  const fs::path base = fs::temp_directory_path(ec);
  if (ec) return {};
  std::random_device rd;
  for (int attempt = 0; attempt < 16; ++attempt) {
    fs::path dir = base / ("orvid-thumb-" + std::to_string(rd()) + std::to_string(rd()));
    // create_directory returns false for a folder that already exists, so another run's folder is
    // not reused; a new name is tried instead.
    if (fs::create_directory(dir, ec) && !ec) return dir;
  }
  return {};
}

}  // namespace

// The path is left out, so copies of a file on several drives share one thumbnail. An unknown size
// counts as 0. Changing this format would orphan the thumbnails already stored.
std::string key_for(std::string_view name, std::optional<std::int64_t> size) {
  return crypto::sha1_hex(std::string(name) + "\t" + std::to_string(size.value_or(0)));
}

bool is_media(std::string_view name) {
  return name.find('.') != std::string_view::npos && MEDIA.count(db::ext_of(name)) > 0;
}

std::vector<MediaFile> newest_media(db::DB& db, const std::string& drive_id, std::int64_t limit) {
  if (limit <= 0) return {};  // SQLite reads a negative LIMIT as none at all
  std::string marks;
  db::Args args{drive_id};
  // One placeholder per extension. The arguments must follow the order in the query: drive,
  // extensions, limit.
  for (const auto& ext : MEDIA) {
    marks += marks.empty() ? "?" : ", ?";
    args.emplace_back(ext);
  }
  args.emplace_back(limit);
  std::vector<MediaFile> out;
  for (const auto& row : db.q("SELECT path, name, size, mtime FROM files WHERE drive_id = ? AND present = 1 "
                              "AND ext IN (" + marks + ") ORDER BY mtime DESC LIMIT ?",
                              args)) {
    MediaFile f{row["path"].get<std::string>(), row["name"].get<std::string>(),
                row["size"].is_number() ? row["size"].get<std::int64_t>() : 0, std::nullopt};
    if (row["mtime"].is_number()) f.mtime = row["mtime"].get<double>();
    out.push_back(std::move(f));
  }
  return out;
}

// --- the service ---

// Lands a flight when the pool job that carries it ends, or is dropped
// unrun by a stopping pool.
class Thumbs::FlightDone {
 public:
  FlightDone(Thumbs& svc, std::string key) : svc_(svc), key_(std::move(key)) {}
  // Copying is forbidden because each copy would call _land again and lower jobs_ too often.
  ~FlightDone() { svc_._land(key_); }
  FlightDone(const FlightDone&) = delete;
  FlightDone& operator=(const FlightDone&) = delete;

 private:
  Thumbs& svc_;
  std::string key_;
};

Thumbs::Thumbs(db::DB& db, config::Settings& cfg, AgentHost& ctx, std::string root, ShellThumbnail shell)
    : mac(plat::IS_MAC() && proc::which("qlmanage").has_value()),
      win(plat::IS_WIN() && shell != nullptr),
      has_image_lib(image_lib_ready()),
      db_(db),
      cfg_(cfg),
      ctx_(ctx),
      root_(std::move(root)),
      shell_(std::move(shell)) {
  fs::create_directories(root_);
}

Thumbs::~Thumbs() {
  // The worker goes first, because it could still post jobs; after the join the job count can only
  // fall.
  stop_.set();
  if (worker_.joinable()) worker_.join();
  // Pool jobs still making pictures refer to this object.
  std::unique_lock g(flights_mutex_);
  jobs_done_.wait(g, [&] { return jobs_ == 0; });
}

// Windows' shell pictures don't count by themselves, since _make_now uses them only together with
// the image library.
bool Thumbs::available() const { return cfg_.flag("thumbs_enabled", true) && (mac || has_image_lib); }

// The first two characters of the key name a subfolder, which keeps single folders small: "ab12"
// lands in "ab/ab12.jpg".
std::string Thumbs::path_for(const std::string& key) const {
  return root_ + "/" + key.substr(0, 2) + "/" + key + ".jpg";
}

bool Thumbs::have(const std::string& key) const {
  std::error_code ec;
  return fs::exists(path_for(key), ec);
}

bool Thumbs::busy() const {
  try {
    return ctx_.copying();
  } catch (...) {
    // If the host can't say, thumbnails go on rather than wait.
    return false;
  }
}

// Waits up to timeout for the picture. On a time-out it returns nullopt, but the job carries on
// and a later call can find the file.
std::optional<std::string> Thumbs::make(const std::string& path, const std::optional<std::string>& name,
                                        std::optional<std::int64_t> size, std::chrono::milliseconds timeout) {
  const std::string nm = name ? *name : plat::base_name(path);
  if (!available() || !is_media(nm)) return std::nullopt;
  std::error_code ec;
  if (!size) {
    const auto n = fs::file_size(path, ec);
    if (ec) return std::nullopt;
    size = static_cast<std::int64_t>(n);
  }
  const std::string key = key_for(nm, size);
  const std::string out = path_for(key);
  // Before any decoding: a thumbnail is made once for all copies of a file.
  if (fs::exists(out, ec)) return out;
  // Tested after the stored thumbnail, so one made earlier is still found when the source is gone.
  if (!fs::is_regular_file(path, ec)) return std::nullopt;
  fs::create_directories(fs::path(out).parent_path(), ec);

  auto [flight, mine] = _claim(key);
  if (mine) {
    // The local pointer must end with this block, before the wait: if it lived on, a refused job
    // would not land its flight until make returned.
    auto done = std::make_shared<FlightDone>(*this, key);
    // The strings are captured by value because make may time out and return before the job runs.
    ctx_.workers().post([this, done, path, out, key, ext = db::ext_of(nm), timeout] {
      if (_make_now(path, out, ext, timeout) && cfg_.flag("thumbs_upload", true)) _record_upload(key);
    });
  }  // a job the pool refused is dropped with its FlightDone, which lands the flight
  ctx_.clock().wait(timeout, {&flight->done});
  // The file decides, since the wait also ends after a failed attempt or a time-out.
  return fs::exists(out, ec) ? std::optional(out) : std::nullopt;
}

// True means the caller owns the flight and owes exactly one _land; jobs_ goes up under the same
// lock that stores the flight.
std::pair<std::shared_ptr<Thumbs::Flight>, bool> Thumbs::_claim(const std::string& key) {
  std::lock_guard g(flights_mutex_);
  auto& slot = flights_[key];
  if (slot) return {slot, false};
  slot = std::make_shared<Flight>();
  ++jobs_;
  return {slot, true};
}

void Thumbs::_land(const std::string& key) {
  std::shared_ptr<Flight> flight;
  {
    std::lock_guard g(flights_mutex_);
    auto it = flights_.find(key);
    if (it != flights_.end()) {
      flight = std::move(it->second);
      flights_.erase(it);
    }
    --jobs_;
    // Notified under the lock, so the destructor can't finish and destroy the condition variable
    // during this call.
    jobs_done_.notify_all();
  }
  // The object may already be gone here, so only the local pointer is used.
  if (flight) flight->done.set();
}

// Tries the makers in turn until one succeeds. On a Mac a "cr2" that Quick Look can't show falls
// back to _raw, while an "mp4" has no further maker there.
bool Thumbs::_make_now(const std::string& path, const std::string& out, const std::string& ext,
                       std::chrono::milliseconds timeout) {
  bool made = mac && _quicklook(path, out, timeout);
  if (!made && win && has_image_lib) made = _windows(path, out);
  if (!made && has_image_lib && RAW.count(ext)) made = _raw(path, out);
  if (!made && has_image_lib && PHOTO.count(ext) && !RAW.count(ext)) made = _image_lib(path, out);
  return made;
}

void Thumbs::_record_upload(const std::string& key) {
  try {
    // CloudSync::push_thumbs reads this table and removes the rows.
    db_.x("INSERT OR IGNORE INTO thumb_upload (key) VALUES (?)", {key});
  } catch (const std::exception&) {
    // The thumbnail stays local; the next one made tries the table again.
  }
}

// --- the makers ---

bool Thumbs::_quicklook(const std::string& path, const std::string& out, std::chrono::milliseconds timeout) {
  // A folder of its own for each run, because qlmanage names its output after the source and two
  // files of the same name would collide.
  const fs::path tmp = fresh_temp_dir();
  if (tmp.empty()) return false;
  const std::string part = out + ".part";
  bool ok = false;
  try {
    auto look = proc::run({"nice", "-n", "15", "qlmanage", "-t", "-s", std::to_string(SIZE), "-o", tmp.string(), path},
                          timeout);
    const fs::path png = tmp / (plat::base_name(path) + ".png");
    // The PNG itself is the proof of success; qlmanage's exit code is not looked at. Each of the
    // two programs gets the full timeout.
    if (!look.timed_out && fs::exists(png)) {
      auto sips = proc::run({"sips", "-s", "format", "jpeg", "-s", "formatOptions", std::to_string(QUALITY), "-Z",
                             std::to_string(SIZE), png.string(), "--out", part},
                            timeout);
      if (sips.ok() && fs::exists(part)) {
        land_part(part, out);
        ok = true;
      }
    }
  } catch (const std::exception& e) {
    log_failure(path, e.what());
  }
  if (!ok) remove_quietly(part);
  remove_quietly(tmp);
  return ok;
}

bool Thumbs::_windows(const std::string& path, const std::string& out) {
  return via_part(path, out, [&](const std::string& part) {
    auto picture = shell_(path, SIZE);
    // No picture from the shell is not logged; via_part just returns false and the next maker gets
    // its turn.
    if (picture) pixels_thumbnail(*picture, part);
    return picture.has_value();
  });
}

bool Thumbs::_raw(const std::string& path, const std::string& out) {
  return via_part(path, out, [&](const std::string& part) {
    if (raw_thumbnail(path, part, SIZE, QUALITY)) return true;
    log_failure(path, "no usable preview in the file");
    return false;
  });
}

bool Thumbs::_image_lib(const std::string& path, const std::string& out) {
  return via_part(path, out, [&](const std::string& part) {
    // Failure shows as an exception, which via_part logs.
    image_thumbnail(path, part);
    return true;
  });
}

// --- the queue and the worker ---

void Thumbs::queue_file(const std::string& path, const std::string& name, std::int64_t size, int priority) {
  if (!available() || !is_media(name)) return;
  const std::string key = key_for(name, size);
  if (have(key)) return;
  {
    std::lock_guard g(mutex_);
    // A key stays in queued_ until _step has finished with it, so a file being made right now is
    // not queued a second time.
    if (!queued_.insert(key).second) return;
    q_.insert(Entry{priority, ++seq_, path, name, size});
  }
  wake_.set();
}

void Thumbs::queue_drive(const Volume& drive) {
  if (!available() || drive.mount_point.empty()) return;
  const std::int64_t cap = std::max<long long>(cfg_.integer("thumbs_per_scan", 1500), 0);
  std::string mount = plat::strip_trailing_slashes(drive.mount_point);
  // Otherwise a file on the root volume would get a path starting with "//".
  if (mount == "/") mount.clear();
  std::int64_t n = 0;
  // Asks for three times the cap, as files that already have a thumbnail are skipped: a cap of
  // 1500 looks at up to 4500 files.
  for (const MediaFile& f : newest_media(db_, drive.id, 3 * cap)) {
    if (n >= cap) break;
    if (have(key_for(f.name, f.size))) continue;
    queue_file(mount + "/" + f.path, f.name, f.size, PRIORITY_SCAN);
    ++n;
  }
}

// Looks, waits once for wake_ or stop_ if the queue is empty, then looks again. Nothing is
// returned after a time-out or a stop with the queue still empty.
std::optional<Thumbs::Entry> Thumbs::_take(std::chrono::milliseconds wait) {
  auto pop = [this]() -> std::optional<Entry> {
    if (q_.empty()) return std::nullopt;
    Entry e = *q_.begin();
    q_.erase(q_.begin());
    return e;
  };
  {
    std::lock_guard g(mutex_);
    if (auto e = pop()) return e;
    wake_.clear();  // under the lock: a queue_file after this sets it again
  }
  ctx_.clock().wait(wait, {&wake_, &stop_});
  std::lock_guard g(mutex_);
  return pop();
}

bool Thumbs::_step(std::chrono::milliseconds wait) {
  auto entry = _take(wait);
  if (!entry) return false;
  // Scan work holds back while the host is copying; entries with a lower priority number go ahead
  // at once. stop_ ends the wait so shutdown isn't held up by a long copy.
  while (entry->priority >= PRIORITY_SCAN && busy() && !stop_.is_set()) {
    ctx_.clock().wait(BUSY_WAIT, {&stop_});
  }
  try {
    make(entry->path, entry->name, entry->size);
  } catch (const std::exception& e) {
    log_failure(entry->name, e.what());
  }
  std::lock_guard g(mutex_);
  // Released whether or not a picture was made, so a failed file can be queued again later.
  queued_.erase(key_for(entry->name, entry->size));
  return true;
}

void Thumbs::loop() {
  while (!stop_.is_set()) {
    try {
      _step(QUEUE_WAIT);
    } catch (const std::exception& e) {
      // An error must not leave the thread function, as that would end the whole program.
      log::error("thumbnails", e.what());
    }
  }
}

void Thumbs::start() {
  // A second call while the worker exists does nothing.
  if (worker_.joinable()) return;
  worker_ = std::thread([this] {
    plat::name_this_thread("thumbnails");
    loop();
  });
}

std::vector<Thumbs::Entry> Thumbs::pending() const {
  std::lock_guard g(mutex_);
  return {q_.begin(), q_.end()};
}

// Also true for the entry being worked on, which pending no longer lists.
bool Thumbs::queued(const std::string& key) const {
  std::lock_guard g(mutex_);
  return queued_.count(key) > 0;
}

}  // namespace orvid::thumbs
