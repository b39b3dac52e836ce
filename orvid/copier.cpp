#include "orvid/copier.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <random>
#include <stdexcept>
#include <system_error>

#include "orvid/drives.h"
#include "orvid/indexer.h"
#include "orvid/log.h"
#include "orvid/plat.h"

#ifdef ORVID_HAVE_XXHASH
#include <xxhash.h>
#endif

namespace orvid::copier {

namespace fs = std::filesystem;

namespace {

constexpr const char* WEDDING_DATE = "Wedding date must be YYYY-MM-DD";
constexpr const char* CANCELLED = "Cancelled by user";
constexpr const char* SOURCE_CHANGED = "The source changed while it was being copied: ";
// Status of a copy_items row for a source entry that was not copied; its
// error column says why.
constexpr const char* NOT_COPIED = "not copied";
// ".<name>.<job id>.dbpart" around the name: two dots, the id, the suffix.
constexpr std::size_t TMP_EXTRA = 2 + 16 + 7;
// A batch of finished copies is made durable together once it holds this
// many files, open temporary files or bytes.
constexpr std::size_t BATCH_FILES = 128;
constexpr std::size_t BATCH_OPEN_FILES = 256;
constexpr std::int64_t BATCH_BYTES = 64LL * 1024 * 1024;
// Catalogue rows wait until a drive has this many: each statement that fills
// the search index ends with a flush of it, so fewer, larger statements.
constexpr std::size_t CATALOGUE_ROWS = 1024;

std::string hex(const std::uint8_t* p, std::size_t n) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string s(n * 2, '0');
  for (std::size_t i = 0; i < n; ++i) {
    s[2 * i] = digits[p[i] >> 4];
    s[2 * i + 1] = digits[p[i] & 15];
  }
  return s;
}

// 8 hex digits that stand for a whole text.
std::string hex_hash(const std::string& text) {
  auto h = _hasher();
  h->update(text.data(), text.size());
  return h->hexdigest().substr(0, 8);
}

std::string new_job_id() {
  std::random_device rd;
  std::array<std::uint8_t, 6> b{};
  for (auto& x : b) x = static_cast<std::uint8_t>(rd());
  return "job-" + hex(b.data(), b.size());
}

// The folder a path lies in, "/" for a top-level entry.
std::string dir_of(const std::string& path) {
  auto p = plat::parent_of(path);
  if (p.empty() && !path.empty() && path[0] == '/') return "/";
  return p;
}

bool is_space(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

std::string trim(std::string_view s) {
  std::size_t a = 0, b = s.size();
  while (a < b && is_space(static_cast<unsigned char>(s[a]))) ++a;
  while (b > a && is_space(static_cast<unsigned char>(s[b - 1]))) --b;
  return std::string(s.substr(a, b - a));
}

// "IMG_0001 (2).CR3" for n = 2.
std::string numbered(const std::string& path, int n) {
  auto slash = path.rfind('/');
  std::string dir = slash == std::string::npos ? "" : path.substr(0, slash + 1);
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  std::size_t lead = name.find_first_not_of('.');
  std::size_t dot = lead == std::string::npos ? std::string::npos : name.rfind('.');
  if (dot != std::string::npos && dot < lead) dot = std::string::npos;
  std::string stem = dot == std::string::npos ? name : name.substr(0, dot);
  std::string ext = dot == std::string::npos ? "" : name.substr(dot);
  return dir + stem + " (" + std::to_string(n) + ")" + ext;
}

// "3 item(s) were not copied (2 link, 1 special file)."
std::string not_copied_note(const std::vector<indexer::PassedOver>& passed_over) {
  std::map<std::string, int> by_why;
  for (const auto& p : passed_over) ++by_why[indexer::why_text(p.why)];
  std::string kinds;
  for (const auto& [why, n] : by_why) kinds += (kinds.empty() ? "" : ", ") + std::to_string(n) + " " + why;
  return std::to_string(passed_over.size()) + " item(s) were not copied (" + kinds + ").";
}

std::string printf1(const char* fmt, double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, fmt, v);
  return buf;
}

// The digits of "Card <digits>", when the whole name has that form.
std::optional<long long> card_number(std::string_view name) {
  constexpr std::string_view prefix = "Card ";
  if (name.size() <= prefix.size() || name.substr(0, prefix.size()) != prefix) return std::nullopt;
  auto digits = name.substr(prefix.size());
  if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  long long v = 0;
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (ec != std::errc() || v > 1'000'000'000) return std::nullopt;  // absurd numbers are not ours
  return v;
}

#ifdef ORVID_HAVE_XXHASH
class Xxh3 final : public Checksum {
 public:
  Xxh3() : st_(XXH3_createState()) {
    if (!st_) throw std::bad_alloc();
    XXH3_128bits_reset(st_);
  }
  ~Xxh3() override { XXH3_freeState(st_); }
  Xxh3(const Xxh3&) = delete;
  Xxh3& operator=(const Xxh3&) = delete;
  void update(const void* data, std::size_t n) override { XXH3_128bits_update(st_, data, n); }
  std::string hexdigest() override {
    XXH128_canonical_t c;
    XXH128_canonicalFromHash(&c, XXH3_128bits_digest(st_));
    return hex(c.digest, sizeof c.digest);
  }

 private:
  XXH3_state_t* st_;
};
#endif

class Blake2bChecksum final : public Checksum {
 public:
  void update(const void* data, std::size_t n) override { b_.update(data, n); }
  std::string hexdigest() override {
    auto d = b_.digest();
    return hex(d.data(), d.size());
  }

 private:
  Blake2b b_{16};
};

// `size`, when known, is what the file should hold: a file that fits in one
// read gets no read-ahead advice.
std::string hash_with(const std::string& path, std::vector<char>& buf, std::int64_t size = -1) {
  auto f = sys::File::open_read(path, size);
  auto h = _hasher();
  for (;;) {
    auto n = f.read(buf.data(), buf.size());
    if (n == 0) break;
    const bool more = n == buf.size();  // a short read is the end: no read just to see it
    if (more) f.prefetch(buf.size());   // the disk reads ahead while this chunk is hashed
    h->update(buf.data(), n);
    if (!more) break;
  }
  return h->hexdigest();
}

}  // namespace

// ---------------------------------------------------------------- BLAKE2b

namespace {
constexpr std::uint64_t B2_IV[8] = {0x6a09e667f3bcc908ULL, 0xbb67ae8584caa73bULL, 0x3c6ef372fe94f82bULL,
                                    0xa54ff53a5f1d36f1ULL, 0x510e527fade682d1ULL, 0x9b05688c2b3e6c1fULL,
                                    0x1f83d9abfb41bd6bULL, 0x5be0cd19137e2179ULL};
constexpr std::uint8_t B2_SIGMA[12][16] = {
    {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}, {14, 10, 4, 8, 9, 15, 13, 6, 1, 12, 0, 2, 11, 7, 5, 3},
    {11, 8, 12, 0, 5, 2, 15, 13, 10, 14, 3, 6, 7, 1, 9, 4}, {7, 9, 3, 1, 13, 12, 11, 14, 2, 6, 5, 10, 4, 0, 15, 8},
    {9, 0, 5, 7, 2, 4, 10, 15, 14, 1, 11, 12, 6, 8, 3, 13}, {2, 12, 6, 10, 0, 11, 8, 3, 4, 13, 7, 5, 15, 14, 1, 9},
    {12, 5, 1, 15, 14, 13, 4, 10, 0, 7, 6, 3, 9, 2, 8, 11}, {13, 11, 7, 14, 12, 1, 3, 9, 5, 0, 15, 4, 8, 6, 2, 10},
    {6, 15, 14, 9, 11, 3, 0, 8, 12, 2, 13, 7, 1, 4, 10, 5}, {10, 2, 8, 4, 7, 6, 1, 5, 15, 11, 9, 14, 3, 12, 13, 0},
    {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}, {14, 10, 4, 8, 9, 15, 13, 6, 1, 12, 0, 2, 11, 7, 5, 3}};

inline std::uint64_t rotr(std::uint64_t x, int n) { return (x >> n) | (x << (64 - n)); }
}  // namespace

Blake2b::Blake2b(std::size_t outlen) : outlen_(outlen) {
  if (outlen == 0 || outlen > 64) throw std::invalid_argument("BLAKE2b digest length must be 1 to 64");
  for (int i = 0; i < 8; ++i) h_[i] = B2_IV[i];
  h_[0] ^= 0x01010000ULL ^ outlen;
  std::memset(b_, 0, sizeof b_);
}

void Blake2b::compress(bool last) {
  std::uint64_t v[16], m[16];
  for (int i = 0; i < 8; ++i) {
    v[i] = h_[i];
    v[i + 8] = B2_IV[i];
  }
  v[12] ^= t_[0];
  v[13] ^= t_[1];
  if (last) v[14] = ~v[14];
  for (int i = 0; i < 16; ++i) {
    std::uint64_t w = 0;
    for (int k = 7; k >= 0; --k) w = (w << 8) | b_[8 * i + k];
    m[i] = w;
  }
  auto g = [&](int a, int b, int c, int d, std::uint64_t x, std::uint64_t y) {
    v[a] = v[a] + v[b] + x;
    v[d] = rotr(v[d] ^ v[a], 32);
    v[c] = v[c] + v[d];
    v[b] = rotr(v[b] ^ v[c], 24);
    v[a] = v[a] + v[b] + y;
    v[d] = rotr(v[d] ^ v[a], 16);
    v[c] = v[c] + v[d];
    v[b] = rotr(v[b] ^ v[c], 63);
  };
  for (const auto& s : B2_SIGMA) {
    g(0, 4, 8, 12, m[s[0]], m[s[1]]);
    g(1, 5, 9, 13, m[s[2]], m[s[3]]);
    g(2, 6, 10, 14, m[s[4]], m[s[5]]);
    g(3, 7, 11, 15, m[s[6]], m[s[7]]);
    g(0, 5, 10, 15, m[s[8]], m[s[9]]);
    g(1, 6, 11, 12, m[s[10]], m[s[11]]);
    g(2, 7, 8, 13, m[s[12]], m[s[13]]);
    g(3, 4, 9, 14, m[s[14]], m[s[15]]);
  }
  for (int i = 0; i < 8; ++i) h_[i] ^= v[i] ^ v[i + 8];
}

void Blake2b::update(const void* data, std::size_t n) {
  auto p = static_cast<const std::uint8_t*>(data);
  for (std::size_t i = 0; i < n; ++i) {
    if (c_ == 128) {
      t_[0] += c_;
      if (t_[0] < c_) ++t_[1];
      compress(false);
      c_ = 0;
    }
    b_[c_++] = p[i];
  }
}

std::vector<std::uint8_t> Blake2b::digest() {
  t_[0] += c_;
  if (t_[0] < c_) ++t_[1];
  while (c_ < 128) b_[c_++] = 0;
  compress(true);
  std::vector<std::uint8_t> out(outlen_);
  for (std::size_t i = 0; i < outlen_; ++i) out[i] = static_cast<std::uint8_t>(h_[i >> 3] >> (8 * (i & 7)));
  return out;
}

// ---------------------------------------------------------------- helpers

std::unique_ptr<Checksum> _hasher() {
#ifdef ORVID_HAVE_XXHASH
  return std::make_unique<Xxh3>();
#else
  return std::make_unique<Blake2bChecksum>();
#endif
}

std::string hash_file(const std::string& path, std::size_t chunk) {
  std::vector<char> buf(std::max<std::size_t>(chunk, 1));
  return hash_with(path, buf);
}

std::string human(std::int64_t n) {
  double v = static_cast<double>(n);
  if (v >= 1e12) return printf1("%.1f", v / 1e12) + " TB";
  if (v >= 1e9) return printf1("%.1f", v / 1e9) + " GB";
  if (v >= 1e6) return printf1("%.1f", v / 1e6) + " MB";
  return printf1("%.0f", v / 1000) + " KB";
}

std::string free_name(const std::string& path) {
  if (!sys::lexists(path)) return path;
  for (int n = 2;; ++n) {
    auto candidate = numbered(path, n);
    if (!sys::lexists(candidate)) return candidate;
  }
}

bool same_file(const std::string& path, std::int64_t size, double mtime) {
  const auto st = sys::file_info(path);
  return st && st->regular && st->size == size && std::fabs(st->mtime - mtime) < 2.0;
}

std::optional<std::string> existing_copy(const std::string& path, std::int64_t size, double mtime) {
  if (same_file(path, size, mtime)) return path;
  for (int n = 2;; ++n) {
    auto candidate = numbered(path, n);
    if (!sys::lexists(candidate)) return std::nullopt;
    if (same_file(candidate, size, mtime)) return candidate;
  }
}

namespace {

std::system_error taken(const std::string& final_path) {
  return std::system_error(std::make_error_code(std::errc::file_exists), final_path);
}

// _link_or_rename, but false when something has the final name already.
bool link_or_rename_if_free(const std::string& tmp, const std::string& final_path) {
  if (sys::link_file(tmp, final_path)) {
    if (sys::remove_file(tmp)) return true;
    // The copy has its final name; the temporary stays for the failure path.
    throw taken(final_path);
  }
  int err = errno;
  if (err == EEXIST) return false;
  // No hard links here (FAT, exFAT, some network shares): move it instead,
  // still never over anything.
  if (sys::lexists(final_path)) return false;
  if (!sys::rename_noreplace(tmp, final_path)) {
    err = errno;
    if (err == EEXIST) return false;
    throw std::system_error(err, std::generic_category(), final_path);
  }
  return true;
}

}  // namespace

void _link_or_rename(const std::string& tmp, const std::string& final_path) {
  if (!link_or_rename_if_free(tmp, final_path)) throw taken(final_path);
}

std::string month_folder(std::string_view date) {
  static constexpr const char* names[] = {"January", "February", "March",     "April",   "May",      "June",
                                          "July",    "August",   "September", "October", "November", "December"};
  auto number = [&](std::size_t from, std::size_t len) {
    if (date.size() < from + len) throw UserError(WEDDING_DATE);
    int v = 0;
    for (std::size_t i = from; i < from + len; ++i) {
      char c = date[i];
      if (c < '0' || c > '9') throw UserError(WEDDING_DATE);
      v = v * 10 + (c - '0');
    }
    return v;
  };
  int year = number(0, 4);
  int month = number(5, 2);
  if (month < 1 || month > 12) throw UserError(WEDDING_DATE);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02d ", year, month);
  return std::string(buf) + names[month - 1];
}

// A NUL ends the text for the system, so "Ann\0x" would name the folder
// "Ann"; the other control characters have no place in a name typed here.
// Paths of existing things keep them: a drive may hold a folder named so.
void refuse_control_chars(std::string_view text, std::string_view what) {
  for (const char c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
      throw UserError(std::string(what) + " holds a control character (such as NUL or a line break), which a "
                                          "file or folder name can't hold here.");
  }
}

void refuse_nul(std::string_view path, std::string_view what) {
  if (path.find('\0') != std::string_view::npos)
    throw UserError(std::string(what) + " holds a NUL character, which no file or folder name can hold.");
}

std::string safe_name(std::string_view text) {
  std::string s = trim(text);
  std::string out;
  for (std::size_t i = 0; i < s.size();) {
    if (std::strchr("/:\\*?\"<>|", s[i]) && s[i] != '\0') {
      while (i < s.size() && s[i] != '\0' && std::strchr("/:\\*?\"<>|", s[i])) ++i;
      out += '-';
    } else {
      out += s[i++];
    }
  }
  while (!out.empty() && (out.back() == '.' || out.back() == ' ')) out.pop_back();
  std::string squeezed;
  for (std::size_t i = 0; i < out.size();) {
    if (is_space(static_cast<unsigned char>(out[i]))) {
      while (i < out.size() && is_space(static_cast<unsigned char>(out[i]))) ++i;
      squeezed += ' ';
    } else {
      squeezed += out[i++];
    }
  }
  // 120 characters, not bytes: never cut a UTF-8 sequence in half.
  std::size_t chars = 0, cut = 0;
  for (; cut < squeezed.size(); ++cut) {
    if ((static_cast<unsigned char>(squeezed[cut]) & 0xC0) != 0x80) {
      if (chars == 120) break;
      ++chars;
    }
  }
  squeezed.resize(cut);
  return squeezed.empty() ? "Untitled" : squeezed;
}

// ---------------------------------------------------------------- CopyJob

CopyJob::CopyJob(CopyEngine& engine, std::vector<std::string> sources, std::vector<std::string> dest_dirs,
                 std::string title, std::string mode, bool contents_only)
    : e_(engine), id_(new_job_id()), contents_only_(contents_only) {
  for (const auto& s : sources) sources_.push_back(plat::real(s));
  for (const auto& d : dest_dirs) dest_dirs_.push_back(plat::real(d));
  auto snap = e_.ctx().volumes_snapshot();
  if (!sources_.empty()) src_drive_ = drives::drive_for_path(sources_.front(), snap.volumes, snap.internal);
  for (const auto& d : dest_dirs_) dest_drives_.push_back(drives::drive_for_path(d, snap.volumes, snap.internal));

  job_.id = id_;
  job_.mode = std::move(mode);
  job_.title = std::move(title);
  job_.operator_name = e_.ctx().operator_name();
  std::string joined;
  for (const auto& s : sources_) joined += (joined.empty() ? "" : " + ") + s;
  job_.source_path = joined;
  if (src_drive_) job_.source_drive = src_drive_->id;
  job_.dest_paths = dest_dirs_;
  for (const auto& d : dest_drives_) job_.dest_drives.push_back(d.id);
  job_.status = "queued";
  job_.started_at = db::now_iso();
}

JobRecord CopyJob::record() const {
  std::lock_guard g(rec_mutex_);
  return job_;
}

void CopyJob::save(bool force) {
  const auto now = e_.ctx().clock().steady();
  if (!force && _last_save && now - *_last_save <= SAVE_EVERY) return;
  _last_save = now;
  e_.db().save_job(record(), e_.ctx().machine_id(), e_.ctx().machine_name());
}

std::vector<PlannedItem> CopyJob::plan(std::vector<indexer::PassedOver>* passed_over) const {
  std::vector<PlannedItem> items;
  auto cfg = e_.cfg().snapshot();
  for (const auto& src : sources_) {
    const auto st = sys::file_info(src);
    if (st && st->regular) {
      items.push_back({src, plat::base_name(src), st->size, st->mtime});
      continue;
    }
    std::string root = plat::strip_trailing_slashes(src);
    std::string base = contents_only_ ? root : plat::parent_of(root);
    indexer::Walk walk(root, cfg, false);
    walk.note_passed_over(passed_over);
    for (const auto& w : walk) {
      std::string rel = plat::norm(w.path);
      if (rel.compare(0, base.size(), base) == 0) rel.erase(0, base.size());
      while (!rel.empty() && rel.front() == '/') rel.erase(0, 1);
      items.push_back({w.path, rel, w.size, w.mtime});
    }
  }
  return items;
}

void CopyJob::_cleanup_tmp() {
  const std::string suffix = "." + id_ + ".dbpart";
  for (const auto& p : _tmps) {
    const auto st = sys::file_info(p, false);
    if (p.ends_with(suffix) && st && st->regular) (void)sys::remove_file(p);
  }
  _tmps.clear();
}

// A file whose temporaries are written and wait, in a small batch, for one
// flush of the file system that makes many of them durable before they get
// their names; a flush per small file would cost a journal commit each.
struct CopyJob::Pending {
  std::size_t i = 0;                   // the item
  std::vector<std::string> wanted;     // its path in each destination
  std::vector<std::string> todo;       // the wanted paths that get a copy
  std::vector<std::size_t> todo_dest;  // the destination of each of those
  std::vector<sys::File> tmps;         // their temporaries, open
};

// What one run of a job keeps off the record. Job thread only.
struct CopyJob::Run {
  std::vector<PlannedItem> items;
  std::int64_t total = 0;
  bool verify = true;
  TestHooks hooks;
  std::vector<char> buf;
  std::map<std::pair<std::string, std::string>, std::string> actual;  // (source, wanted) -> used, when not wanted
  std::vector<std::optional<std::string>> sums;                       // per item; none when already there
  std::set<std::string> dirs_to_sync;
  std::set<std::string> dirs_made;          // destination folders known to exist
  std::vector<std::size_t> name_max;        // per destination folder
  std::vector<std::string> dest_on_drive;   // per destination folder: its path on its drive
  std::vector<indexer::PassedOver> passed_over;
  std::vector<bool> unread;                 // per item: refused when opened
  std::int64_t done_bytes = 0;
  std::int64_t hole_bytes = 0;              // of done_bytes: holes passed over
  std::int64_t done_files = 0;              // files with their final names
  plat::Clock::steady_time started{};

  std::vector<Pending> batch;
  std::set<std::string> batch_tmps;
  std::vector<std::vector<db::DB::FileRow>> catalogue;  // per destination: rows not yet written
  db::Args item_rows;                                   // copy_items values of named copies, not yet written
  std::int64_t batch_bytes = 0;

  // Per destination: the folder this job made last and the names it has given
  // there since. Nothing was in it when made, so any other name is free
  // without a look at the disk. Left when a file goes to another folder.
  struct Fresh {
    std::string dir;
    std::set<std::string> names;
  };
  std::vector<Fresh> fresh;
};

void CopyJob::run() {
  for (const auto& d : dest_dirs_) {
    try {
      e_.ctx().watcher_ignore(d, true);
    } catch (const std::exception& ex) {
      log::error("copy", ex.what());
    }
  }
  try {
    Run r;
    _plan(r);
    _copy_all(r);
    if (job_mode() == "card_offload") _refuse_unread_card(r);
    // Each copy's data is on disk; now make its name durable too.
    for (const auto& d : r.dirs_to_sync) sys::sync_dir(d);
    e_.db().commit();
    const bool verified = r.verify && _verify_all(r);
    _finish(r, verified);
  } catch (...) {
    _end_unfinished(std::current_exception());
  }
  _final_block();
}

// A job that did not finish, cancelled or failed: its temporaries go and the
// record and the feed say why.
void CopyJob::_end_unfinished(std::exception_ptr why) {
  const std::string title = record().title.value_or("");
  std::string status = "failed", error = "unknown failure", line;
  try {
    std::rethrow_exception(why);
  } catch (const Cancelled&) {
    status = "cancelled";
    error = CANCELLED;
  } catch (const std::exception& e) {
    error = e.what();
  } catch (...) {
  }
  line = status == "cancelled" ? "✖ Cancelled: " + title : "✖ FAILED: " + title + " — " + error;
  try {
    _cleanup_tmp();
    _edit([&](JobRecord& r) {
      r.status = status;
      r.finished_at = db::now_iso();
      r.error = error;
    });
    save(true);
    e_.db().event("job_failed", line, std::nullopt, std::nullopt, std::nullopt, e_.ctx().machine_name());
  } catch (const std::exception& ex) {
    log::error("copy " + id_, ex.what());
  }
}

void CopyJob::_final_block() {
  auto guarded = [&](auto&& f) {
    try {
      f();
    } catch (const std::exception& ex) {
      log::error("copy " + id_, ex.what());
    }
  };
  // Never leave a temporary behind, whatever happened above.
  guarded([&] { _cleanup_tmp(); });
  guarded([&] { e_.db().commit(); });
  for (const auto& d : dest_drives_) {
    guarded([&] {
      e_.db().refresh_drive_totals(d.id);
      e_.db().push_drive(d.id, e_.ctx().machine_id());
    });
  }
  for (const auto& d : dest_dirs_) guarded([&] { e_.ctx().watcher_ignore(d, false); });
  e_._finished(id_);
}

// The settings of this run, the files to copy and their total; refuses an
// empty source and destinations without room for it.
void CopyJob::_plan(Run& r) {
  long long chunk_mb = e_.cfg().integer("copy_chunk_mb", 8);
  if (chunk_mb < 1) chunk_mb = 1;
  r.buf.resize(static_cast<std::size_t>(chunk_mb) * 1024 * 1024);
  r.verify = e_.cfg().flag("verify_copies", true);
  r.hooks = e_._hooks();

  r.items = plan(&r.passed_over);
  for (const auto& it : r.items) r.total += it.size;
  r.sums.assign(r.items.size(), std::nullopt);
  r.unread.assign(r.items.size(), false);
  for (const auto& p : r.passed_over) _note_passed_over(p);
  _edit([&](JobRecord& rec) {
    rec.total_files = static_cast<std::int64_t>(r.items.size());
    rec.total_bytes = r.total;
    rec.status = "copying";
  });
  save(true);
  if (r.items.empty()) throw std::runtime_error("Nothing to copy — the source is empty.");
  for (const auto& d : dest_dirs_) {
    sys::make_dirs(d);
    r.dirs_made.insert(d);
    r.name_max.push_back(sys::name_max(d));
    r.dest_on_drive.push_back(drives::rel_path(d, dest_drives_[r.dest_on_drive.size()]));
    r.catalogue.emplace_back();
    r.fresh.emplace_back();
    const auto free = sys::free_bytes(d);
    if (free < r.total) {
      throw std::runtime_error("Not enough space on " + d + ": needs " + printf1("%.1f", r.total / 1e9) +
                               " GB, has " + printf1("%.1f", free / 1e9) + " GB free.");
    }
  }
}

// The copy pass: every item to every destination, in batches. Files copied
// completely before a cancel keep their names.
void CopyJob::_copy_all(Run& r) {
  r.started = e_.ctx().clock().steady();
  try {
    for (std::size_t i = 0; i < r.items.size(); ++i) _copy_item(r, i);
  } catch (...) {
    // Files finished before the stop keep their names, as a copy file by
    // file would leave them.
    try {
      _flush(r);
    } catch (const std::exception& ex) {
      log::error("copy " + id_, ex.what());
    }
    try {
      _catalogue(r, true);
    } catch (const std::exception& ex) {
      log::error("copy " + id_, ex.what());
    }
    throw;
  }
  _flush(r);
  _catalogue(r, true);
}

void CopyJob::_copy_item(Run& r, std::size_t i) {
  const PlannedItem& it = r.items[i];
  if (cancelled()) throw Cancelled{};
  _edit([&](JobRecord& rec) { rec.current_file = it.rel; });
  Pending p = _destinations(r, i);
  std::size_t open_files = p.todo.size();
  for (const auto& q : r.batch) open_files += q.tmps.size();
  // A file that does not fit in the batch waits for nobody: the finished
  // ones get their names before it starts.
  if (!r.batch.empty() && (open_files > BATCH_OPEN_FILES || r.batch_bytes + it.size > BATCH_BYTES)) {
    _flush(r);
    open_files = p.todo.size();
  }
  if (p.todo.empty()) {
    r.done_bytes += it.size;
    _edit([&](JobRecord& rec) { rec.done_bytes = r.done_bytes; });
  } else if (_write_temporaries(r, p)) {
    r.batch_bytes += it.size;
  } else {
    return;  // refused to us: listed, not copied
  }
  r.batch.push_back(std::move(p));
  if (r.batch.size() >= BATCH_FILES || open_files >= BATCH_OPEN_FILES || r.batch_bytes >= BATCH_BYTES) _flush(r);
}

// Where item `i` goes in each destination, and which of those already hold it.
CopyJob::Pending CopyJob::_destinations(Run& r, std::size_t i) {
  const PlannedItem& it = r.items[i];
  Pending p;
  p.i = i;
  for (std::size_t k = 0; k < dest_dirs_.size(); ++k) {
    p.wanted.push_back(plat::join(dest_dirs_[k], it.rel));
    _enter_dir(r, k, dir_of(p.wanted.back()));
  }
  // The same file reached twice: the first copy must have its name before
  // the second looks for it.
  for (std::size_t k = 0; k < p.wanted.size(); ++k)
    if (r.batch_tmps.count(_tmp_for(p.wanted[k], r.name_max[k]))) _flush(r);
  for (std::size_t k = 0; k < p.wanted.size(); ++k) {
    // existing_copy looks at the name and at "(2)": in a folder of our own
    // neither can be there unless this job gave it.
    const auto& fresh = r.fresh[k];
    const std::string name = plat::base_name(p.wanted[k]);
    const bool surely_free = fresh.dir == dir_of(p.wanted[k]) && !fresh.names.count(name) &&
                             !fresh.names.count(numbered(name, 2));
    if (auto found = surely_free ? std::nullopt : existing_copy(p.wanted[k], it.size, it.mtime)) {
      // Only copies away from their wanted path are kept: the rest is most files.
      if (*found != p.wanted[k]) {
        r.actual[{it.src, p.wanted[k]}] = *found;
      } else if (!r.actual.empty()) {
        r.actual.erase({it.src, p.wanted[k]});
      }
    } else {
      p.todo.push_back(p.wanted[k]);
      p.todo_dest.push_back(k);
    }
  }
  return p;
}

// Makes the folder a copy goes to in destination `k` when this job has not
// yet, and keeps it as the destination's fresh folder when it was not there.
void CopyJob::_enter_dir(Run& r, std::size_t k, const std::string& dir) {
  auto& fresh = r.fresh[k];
  if (fresh.dir == dir) return;
  fresh.dir.clear();
  fresh.names.clear();
  if (!r.dirs_made.insert(dir).second) return;
  const bool made = !sys::lexists(dir);
  sys::make_dirs(dir);
  if (made) fresh.dir = dir;
}

// Reads the source once, writing every chunk to each temporary and into the
// checksum. False when the system refuses to let us read the source (it is
// listed as not copied); throws when the source changes meanwhile.
bool CopyJob::_write_temporaries(Run& r, Pending& p) {
  const PlannedItem& it = r.items[p.i];
  std::optional<sys::File> opened;
  try {
    opened.emplace(sys::File::open_read(it.src, it.size));
  } catch (const std::system_error& e) {
    if (e.code() != std::errc::permission_denied && e.code() != std::errc::operation_not_permitted) throw;
    r.unread[p.i] = true;
    r.passed_over.push_back({it.src, indexer::PassedOver::Why::unreadable});
    _note_passed_over(r.passed_over.back());
    return false;
  }
  sys::File& src = *opened;
  const sys::FileInfo before = src.info();
  if (before.size != it.size || before.mtime != it.mtime) throw std::runtime_error(SOURCE_CHANGED + it.src);
  p.tmps.reserve(p.todo.size());
  for (std::size_t k = 0; k < p.todo.size(); ++k) {
    std::string tmp = _tmp_for(p.todo[k], r.name_max[p.todo_dest[k]]);
    p.tmps.push_back(sys::File::create_exclusive(tmp, before.perms));
    _tmps.insert(tmp);
    r.batch_tmps.insert(tmp);
  }
  auto h = _hasher();
  const bool holes = before.allocated >= 0 && before.allocated < before.size;
  const std::int64_t got = _copy_bytes(r, p, src, *h, holes);
  // Shorter, longer or rewritten while we read: the copy is of neither version.
  const sys::FileInfo after = src.info();
  if (got != it.size || after.size != it.size || after.mtime != it.mtime)
    throw std::runtime_error(SOURCE_CHANGED + it.src);
  for (auto& t : p.tmps) {
    if (holes) t.set_size(got);  // a source that ends in a hole
    t.set_mtime(it.mtime);
  }
  r.sums[p.i] = h->hexdigest();
  return true;
}

// Reads the source into the checksum and every temporary, and gives the
// bytes read. Reads stop at the planned size; a source that grew shows in
// its size afterwards. The holes of a sparse source are neither read nor
// written: they stay holes in the copies.
std::int64_t CopyJob::_copy_bytes(Run& r, Pending& p, sys::File& src, Checksum& sum, bool holes) {
  const std::int64_t size = r.items[p.i].size;
  sys::Extent data{0, holes ? 0 : size};  // with holes, look for the first data
  std::int64_t got = 0;
  for (;;) {
    if (cancelled()) throw Cancelled{};
    if (holes && got == data.end && got < size) {
      data = src.next_data(got, size);
      _pass_hole(r, p, sum, data.begin - got);
      got = data.begin;
    }
    const auto want = static_cast<std::size_t>(std::min<std::int64_t>(r.buf.size(), data.end - got));
    const auto n = want == 0 ? 0 : src.read(r.buf.data(), want);
    if (n == 0) break;
    got += static_cast<std::int64_t>(n);
    sum.update(r.buf.data(), n);
    for (auto& t : p.tmps) t.write_all(r.buf.data(), n);
    _moved(r, static_cast<std::int64_t>(n));
  }
  return got;
}

// Zeros the source holds as a hole: counted and summed, skipped in the copies.
void CopyJob::_pass_hole(Run& r, Pending& p, Checksum& sum, std::int64_t n) {
  if (n <= 0) return;
  for (auto& t : p.tmps) t.skip(n);
  const auto zeros = static_cast<std::size_t>(std::min<std::int64_t>(n, r.buf.size()));
  std::fill_n(r.buf.begin(), zeros, '\0');
  for (std::int64_t left = n; left > 0;) {
    if (cancelled()) throw Cancelled{};
    const auto k = static_cast<std::size_t>(std::min<std::int64_t>(left, zeros));
    sum.update(r.buf.data(), k);
    left -= static_cast<std::int64_t>(k);
  }
  r.hole_bytes += n;
  _moved(r, n);
}

// Progress after `n` more bytes of the current file; the speed leaves out
// holes, which cost no reading or writing.
void CopyJob::_moved(Run& r, std::int64_t n) {
  r.done_bytes += n;
  const auto speed =
      static_cast<std::int64_t>((r.done_bytes - r.hole_bytes) / std::max(0.001, _seconds_since(r.started)));
  _edit([&](JobRecord& rec) {
    rec.done_bytes = r.done_bytes;
    rec.speed_bps = speed;
  });
  save();
  if (r.hooks.after_chunk) r.hooks.after_chunk(id_, r.done_bytes);
}

// Makes the batch's temporaries durable, then gives each its final name.
void CopyJob::_flush(Run& r) {
  if (r.batch.empty()) return;
  std::vector<Pending> batch;
  batch.swap(r.batch);  // a batch that fails is not tried again
  r.batch_tmps.clear();
  r.batch_bytes = 0;
  std::vector<sys::File*> files;
  for (auto& p : batch)
    for (auto& t : p.tmps) files.push_back(&t);
  if (batch.size() == 1) {
    for (auto* f : files) f->sync();
  } else {
    sys::File::sync_all(files);
  }
  for (auto* f : files) f->close();
  try {
    for (auto& p : batch) _publish(r, p);
  } catch (...) {
    _catalogue(r, true);  // the copies named before the failure are on the drives
    throw;
  }
  _catalogue(r, false);
  save();
}

// Final names for one file's temporaries (never over anything); its copy
// and catalogue rows wait for the end of the batch.
void CopyJob::_publish(Run& r, Pending& p) {
  const PlannedItem& it = r.items[p.i];
  for (std::size_t k = 0; k < p.todo.size(); ++k) {
    const std::string final_path = _name_copy(r, p.tmps[k].path(), p.todo[k], p.todo_dest[k]);
    if (final_path != p.todo[k]) {
      renamed_.emplace_back(p.todo[k], final_path);
      r.actual[{it.src, p.todo[k]}] = final_path;
    }
    _note_dirs(r, final_path, dest_dirs_[p.todo_dest[k]]);
  }
  for (std::size_t k = 0; k < dest_dirs_.size(); ++k) {
    const std::string dest = _copy_in(r, it, dest_dirs_[k]);
    for (json v : {json(id_), json(it.src), json(dest), json(it.size),
                   r.sums[p.i] ? json(*r.sums[p.i]) : json(nullptr), json(r.sums[p.i] ? "copied" : "already there")})
      r.item_rows.push_back(std::move(v));
    if (k < dest_drives_.size()) r.catalogue[k].push_back({_on_drive(r, k, dest), it.size, it.mtime});
  }
  ++r.done_files;
  _edit([&](JobRecord& rec) { rec.done_files = r.done_files; });
}

// Gives a temporary of destination `k` the wanted name, or the first free
// numbered one when that is taken: the link itself tells, no look before it.
std::string CopyJob::_name_copy(Run& r, const std::string& tmp, const std::string& wanted, std::size_t k) {
  std::string final_path = wanted;
  if (!link_or_rename_if_free(tmp, wanted)) {
    final_path = free_name(wanted);
    _link_or_rename(tmp, final_path);
  }
  _tmps.erase(tmp);
  if (r.fresh[k].dir == dir_of(final_path)) r.fresh[k].names.insert(plat::base_name(final_path));
  return final_path;
}

// The copy rows of the files named so far, and their catalogue rows once a
// drive has enough of them (or `all`), a few statements for many files.
void CopyJob::_catalogue(Run& r, bool all) {
  if (!r.item_rows.empty()) {
    e_.db().insert_many("copy_items (job_id, src, dest, size, checksum, status)", 6, r.item_rows);
    r.item_rows.clear();
  }
  for (std::size_t k = 0; k < r.catalogue.size(); ++k) {
    if (r.catalogue[k].empty() || (!all && r.catalogue[k].size() < CATALOGUE_ROWS)) continue;
    e_.db().put_files(dest_drives_[k].id, r.catalogue[k], false);
    r.catalogue[k].clear();
  }
}

// A source entry that is not copied: a row that says why, so the job's
// result lists it.
void CopyJob::_note_passed_over(const indexer::PassedOver& p) {
  std::lock_guard g(e_.db().lock());
  e_.db().exec("INSERT INTO copy_items (job_id, src, dest, size, checksum, status, error) VALUES (?, ?, ?, ?, ?, ?, ?)",
               {id_, p.path, nullptr, nullptr, nullptr, NOT_COPIED, indexer::why_text(p.why)});
}

// The file's folder and every folder up to the destination's parent, so new
// folders survive a power cut as well as the files in them.
void CopyJob::_note_dirs(Run& r, const std::string& final_path, const std::string& dest_dir) {
  std::string d = dir_of(final_path);
  const std::string stop = dir_of(dest_dir);
  while (!d.empty()) {
    if (!r.dirs_to_sync.insert(d).second) break;
    if (d == stop || d == "/") break;
    d = dir_of(d);
  }
}

// The drive-relative path of a copy in destination folder `k`. The folder is
// canonical and nothing below it was reached through a link, so the path is
// cut, not resolved again (a look-up per folder level and file).
std::string CopyJob::_on_drive(const Run& r, std::size_t k, const std::string& copy) const {
  std::string_view below(copy);
  below.remove_prefix(std::min(below.size(), dest_dirs_[k].size()));
  while (!below.empty() && below.front() == '/') below.remove_prefix(1);
  const std::string& base = r.dest_on_drive[k];
  if (base.empty()) return std::string(below);
  return below.empty() ? base : base + "/" + std::string(below);
}

std::string CopyJob::_tmp_for(const std::string& path, std::size_t name_max) const {
  std::string name = plat::base_name(path);
  if (name.size() + TMP_EXTRA > name_max && name_max > TMP_EXTRA + 10) {
    // Too long for the file system: a cut name and a hash of the whole one,
    // so two long names that begin alike still get different temporaries.
    const std::string tag = "~" + hex_hash(name);
    std::size_t keep = name_max - TMP_EXTRA - tag.size();
    while (keep > 0 && (static_cast<unsigned char>(name[keep]) & 0xC0) == 0x80) --keep;  // whole characters only
    name = name.substr(0, keep) + tag;
  }
  return plat::join(dir_of(path), "." + name + "." + id_ + ".dbpart");
}

// Where item `it` ended up in the destination folder `dest_dir`: its wanted
// path, or the numbered name it was saved under.
std::string CopyJob::_copy_in(const Run& r, const PlannedItem& it, const std::string& dest_dir) const {
  const std::string wanted = plat::join(dest_dir, it.rel);
  const auto f = r.actual.find({it.src, wanted});
  return f == r.actual.end() ? wanted : f->second;
}

double CopyJob::_seconds_since(plat::Clock::steady_time t) const {
  return std::chrono::duration<double>(e_.ctx().clock().steady() - t).count();
}

// Reads every copy back and compares it with the source's checksum (the one
// taken while copying, or read again for copies that were already there).
bool CopyJob::_verify_all(Run& r) {
  if (r.hooks.before_verify) r.hooks.before_verify(id_);
  _edit([](JobRecord& rec) {
    rec.status = "verifying";
    rec.done_files = 0;
    rec.done_bytes = 0;
  });
  save(true);
  std::int64_t verified_bytes = 0;
  const auto t1 = e_.ctx().clock().steady();
  for (std::size_t i = 0; i < r.items.size(); ++i) {
    const PlannedItem& it = r.items[i];
    if (cancelled()) throw Cancelled{};
    if (r.unread[i]) continue;
    const std::string want = r.sums[i] ? *r.sums[i] : hash_with(it.src, r.buf, it.size);
    for (const auto& d : dest_dirs_) {
      const std::string dest = _copy_in(r, it, d);
      if (cancelled()) throw Cancelled{};
      if (hash_with(dest, r.buf, it.size) != want) throw std::runtime_error("VERIFY FAILED: " + dest + " does not match the source.");
    }
    // The copies match what was read; the source must still be that.
    const auto now = sys::file_info(it.src);
    if (!now || now->size != it.size || now->mtime != it.mtime) throw std::runtime_error(SOURCE_CHANGED + it.src);
    verified_bytes += it.size;
    const auto speed = static_cast<std::int64_t>(verified_bytes / std::max(0.001, _seconds_since(t1)));
    _edit([&](JobRecord& rec) {
      rec.done_files = static_cast<std::int64_t>(i + 1);
      rec.done_bytes = verified_bytes;
      rec.current_file = it.rel;
      rec.speed_bps = speed;
    });
    save();
  }
  _edit([](JobRecord& rec) { rec.verified = true; });
  e_.db().x("UPDATE copy_items SET status = 'verified' WHERE job_id = ? AND status != ?", {id_, NOT_COPIED});
  return true;
}

// The done record (with a note when copies were saved under numbered names
// or entries were not copied), thumbnails of the first destination's copies,
// and the feed line.
void CopyJob::_finish(Run& r, bool verified) {
  const auto missed = static_cast<std::int64_t>(r.passed_over.size());
  std::string note;
  if (!renamed_.empty()) {
    note = std::to_string(renamed_.size()) +
           " file(s) with the same name but different content were already there. Nothing was replaced: the new "
           "copies were saved as \"… (2)\", e.g. " +
           plat::base_name(renamed_.front().second);
  }
  if (missed > 0) note += (note.empty() ? "" : " ") + not_copied_note(r.passed_over);
  std::int64_t copied_bytes = 0;
  for (std::size_t i = 0; i < r.items.size(); ++i)
    if (!r.unread[i]) copied_bytes += r.items[i].size;
  _edit([&](JobRecord& rec) {
    if (!note.empty()) rec.error = note;
    rec.status = "done";
    rec.finished_at = db::now_iso();
    rec.current_file = std::nullopt;
    rec.done_files = r.done_files;
    rec.done_bytes = copied_bytes;
  });
  save(true);
  if (auto* thumbs = e_.ctx().thumbs(); thumbs && !dest_dirs_.empty()) {
    for (std::size_t i = 0; i < r.items.size(); ++i) {
      if (r.unread[i]) continue;
      const std::string path = _copy_in(r, r.items[i], dest_dirs_.front());
      thumbs->queue_file(path, plat::base_name(path), r.items[i].size, 1);
    }
  }
  std::string names;
  for (const auto& d : dest_drives_) names += (names.empty() ? "" : ", ") + (d.label && !d.label->empty() ? *d.label : d.volume_name);
  std::string msg = "✔ " + record().title.value_or("") + ": " + std::to_string(r.done_files) + " files, " +
                    human(copied_bytes) + " → " + names;
  if (verified) msg += " (verified)";
  if (missed > 0) msg += ", " + std::to_string(missed) + " not copied";
  e_.db().event("job_done", msg, dest_drives_.empty() ? std::nullopt : std::optional(dest_drives_.front().id),
                copied_bytes, r.done_files, e_.ctx().machine_name());
}

// A card is offloaded whole or the offload fails: what could not be read
// is listed, and the card must not be formatted on the strength of it.
void CopyJob::_refuse_unread_card(const Run& r) const {
  std::vector<std::string> unread;
  for (const auto& p : r.passed_over)
    if (p.why == indexer::PassedOver::Why::unreadable || p.why == indexer::PassedOver::Why::too_deep)
      unread.push_back(p.path);
  if (unread.empty()) return;
  throw std::runtime_error(std::to_string(unread.size()) +
                           " item(s) on the card could not be read, so the card is not fully backed up: " +
                           unread.front() + (unread.size() > 1 ? " and others (see the list)" : ""));
}

// ---------------------------------------------------------------- CopyEngine

CopyEngine::CopyEngine(db::DB& db, config::Settings& cfg, AgentHost& ctx)
    : db_(db), cfg_(cfg), ctx_(ctx), hooks_(_hold_from_env()) {}

TestHooks CopyEngine::_hold_from_env() {
  const char* hold = std::getenv(HOLD_ENV);
  if (!hold || !*hold) return {};
  TestHooks hooks;
  hooks.after_chunk = [this, file = std::string(hold)](const std::string& job_id, std::int64_t) {
    std::error_code ec;
    while (fs::exists(plat::fs_path(file), ec) && !_cancelled(job_id))
      ctx_.clock().wait(std::chrono::milliseconds(50));
  };
  return hooks;
}

bool CopyEngine::_cancelled(const std::string& job_id) const {
  std::lock_guard g(mutex_);
  for (const auto& j : active_)
    if (j->id() == job_id) return j->cancelled();
  return true;
}

CopyEngine::~CopyEngine() {
  std::list<Running> threads;
  {
    std::lock_guard g(mutex_);
    for (auto& j : active_) j->request_cancel();
    threads.swap(threads_);
  }
  for (auto& r : threads) {
    if (r.thread.joinable()) r.thread.join();
  }
}

void CopyEngine::set_test_hooks(TestHooks hooks) {
  std::lock_guard g(mutex_);
  hooks_ = std::move(hooks);
}

TestHooks CopyEngine::_hooks() const {
  std::lock_guard g(mutex_);
  return hooks_;
}

std::vector<JobRecord> CopyEngine::active() const {
  std::vector<std::shared_ptr<CopyJob>> jobs;
  {
    std::lock_guard g(mutex_);
    jobs = active_;
  }
  std::vector<JobRecord> out;
  out.reserve(jobs.size());
  for (const auto& j : jobs) out.push_back(j->record());
  return out;
}

bool CopyEngine::cancel(const std::string& job_id) {
  std::lock_guard g(mutex_);
  for (auto& j : active_) {
    if (j->id() == job_id) {
      j->request_cancel();
      return true;
    }
  }
  return false;
}

void CopyEngine::wait_idle() {
  std::unique_lock g(mutex_);
  idle_.wait(g, [&] { return active_.empty(); });
}

void CopyEngine::_finished(const std::string& job_id) {
  {
    std::lock_guard g(mutex_);
    std::erase_if(active_, [&](const auto& j) { return j->id() == job_id; });
  }
  idle_.notify_all();
}

std::shared_ptr<CopyJob> CopyEngine::_admit(const std::vector<std::string>& sources,
                                            const std::vector<std::string>& dest_dirs,
                                            const std::optional<std::string>& title, const std::string& mode,
                                            bool contents_only) {
  if (sources.empty() || dest_dirs.empty()) throw UserError("Choose a source and at least one destination.");
  for (const auto& s : sources) refuse_nul(s, "A source");
  for (const auto& d : dest_dirs) refuse_nul(d, "A destination");
  for (const auto& s : sources) {
    if (!sys::file_info(s)) throw UserError("Source not found: " + s);
  }
  for (const auto& s_in : sources) {
    std::string s = plat::real(s_in);
    for (const auto& d_in : dest_dirs) {
      std::string d = plat::real(d_in);
      if (plat::within(d, s)) throw UserError("Destination can't be inside the source.");
      if (dir_of(s) == d)
        throw UserError("That destination is where the source already is — choose another folder.");
    }
  }
  auto snap = ctx_.volumes_snapshot();
  for (const auto& d : dest_dirs) {
    if (drives::drive_for_path(plat::real(d), snap.volumes, snap.internal).kind == "card")
      throw UserError("Plenvik never writes to a camera card. Choose a backup drive.");
  }
  std::string t;
  if (title && !title->empty()) {
    t = *title;
  } else {
    t = "Copy " + plat::base_name(plat::strip_trailing_slashes(sources.front()));
  }
  auto job = std::make_shared<CopyJob>(*this, sources, dest_dirs, t, mode, contents_only);
  std::lock_guard g(mutex_);
  active_.push_back(job);
  return job;
}

std::string CopyEngine::_launch(const std::shared_ptr<CopyJob>& job) {
  try {
    job->save(true);
  } catch (...) {
    _finished(job->id());
    throw;
  }
  auto finished = std::make_shared<std::atomic<bool>>(false);
  std::lock_guard g(mutex_);
  // Threads of jobs that have ended are joined here, so they never pile up.
  for (auto it = threads_.begin(); it != threads_.end();) {
    if (it->finished->load()) {
      it->thread.join();
      it = threads_.erase(it);
    } else {
      ++it;
    }
  }
  std::thread t([job, finished] {
    plat::name_this_thread(job->id());
    job->run();
    finished->store(true);
  });
  threads_.push_back(Running{job, std::move(t), finished});
  return job->id();
}

std::string CopyEngine::start(const std::vector<std::string>& sources, const std::vector<std::string>& dest_dirs,
                              const std::optional<std::string>& title, const std::string& mode, bool contents_only) {
  return _launch(_admit(sources, dest_dirs, title, mode, contents_only));
}

std::string CopyEngine::offload_target(const std::string& dest_mount, std::string_view date, std::string_view couple,
                                       const std::string& card_type) const {
  refuse_control_chars(couple, "The couple name");
  refuse_control_chars(card_type, "The card type");
  // The type is one folder name; anything that could climb out of it is refused.
  if (card_type.empty() || card_type == "." || card_type == ".." ||
      card_type.find_first_of("/\\") != std::string::npos || card_type.find('\0') != std::string::npos)
    throw UserError("Unknown card type " + card_type);
  std::string root = cfg_.text("offload_root_folder");
  if (root.empty()) root = "Weddings";
  return plat::join(dest_mount, {root, month_folder(date), safe_name(couple), card_type});
}

int CopyEngine::next_card_number(const std::vector<std::string>& dest_mounts, std::string_view date,
                                 std::string_view couple, const std::string& card_type) const {
  return _next_card_number(dest_mounts, date, couple, card_type);
}

int CopyEngine::_next_card_number(const std::vector<std::string>& dest_mounts, std::string_view date,
                                  std::string_view couple, const std::string& card_type) const {
  long long n = 0;
  for (const auto& m : dest_mounts) {
    auto target = offload_target(m, date, couple, card_type);
    std::error_code ec;
    if (!fs::is_directory(target, ec)) continue;
    for (fs::directory_iterator it(target, ec), end; !ec && it != end; it.increment(ec)) {
      if (auto v = card_number(plat::path_text(it->path().filename()))) n = std::max(n, *v);
    }
  }
  if (!dest_mounts.empty()) {
    std::string first = plat::real(offload_target(dest_mounts.front(), date, couple, card_type));
    std::vector<std::shared_ptr<CopyJob>> jobs;
    {
      std::lock_guard g(mutex_);
      jobs = active_;
    }
    for (const auto& j : jobs) {
      for (const auto& folder : j->dest_dirs()) {
        if (plat::parent_of(folder) != first) continue;
        if (auto v = card_number(plat::base_name(folder))) n = std::max(n, *v);
      }
    }
  }
  return static_cast<int>(n + 1);
}

std::string CopyEngine::start_offload(const std::string& card_mount, const std::vector<std::string>& dest_mounts,
                                      std::string_view date, std::string_view couple, const std::string& card_type) {
  refuse_control_chars(couple, "The couple name");
  refuse_control_chars(card_type, "The card type");
  refuse_nul(card_mount, "The card");
  for (const auto& m : dest_mounts) refuse_nul(m, "A backup drive");
  auto types = cfg_.strings("card_types");
  if (std::find(types.begin(), types.end(), card_type) == types.end())
    throw UserError("Unknown card type " + card_type);
  bool form = date.size() == 10 && date[4] == '-' && date[7] == '-';
  for (std::size_t i = 0; form && i < date.size(); ++i) {
    if (i != 4 && i != 7 && (date[i] < '0' || date[i] > '9')) form = false;
  }
  if (!form) throw UserError(WEDDING_DATE);
  month_folder(date);  // a month outside 01-12 has no folder: refuse before anything exists
  std::string name = trim(couple);
  if (name.empty()) throw UserError("Enter the couple name");
  if (dest_mounts.empty()) throw UserError("Choose the backup drives");

  std::shared_ptr<CopyJob> job;
  {
    // One offload at a time from choosing its number until it is in the
    // running list with its folders, so no two offloads share a card number.
    std::lock_guard g(offload_mutex_);
    int n = _next_card_number(dest_mounts, date, couple, card_type);
    std::vector<std::string> dests;
    for (const auto& m : dest_mounts)
      dests.push_back(plat::join(offload_target(m, date, couple, card_type), "Card " + std::to_string(n)));
    std::string title = name + " · " + card_type + " Card " + std::to_string(n);
    job = _admit({card_mount}, dests, title, "card_offload", true);
  }
  return _launch(job);
}

}  // namespace orvid::copier
