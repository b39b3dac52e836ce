#pragma once
// Verified copies to several destinations at once, and camera-card offloads
// into the studio's fixed folder layout.
//
// Safety rules every copy obeys: sources are only read; nothing that exists
// at a destination is ever replaced, changed or removed; data goes only into
// temporary files named with the job id, which get their final name once
// complete and on disk, by an operation that cannot replace a file; the only
// files a job removes are its own unfinished temporary files.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "orvid/config.h"
#include "orvid/db.h"
#include "orvid/errors.h"
#include "orvid/host.h"
#include "orvid/indexer.h"
#include "orvid/plat_clock.h"
#include "orvid/records.h"

namespace orvid::copier {

// --- helpers (no engine state) ---

// "1.5 GB", "2.0 TB", "1000 KB", "0 KB".
std::string human(std::int64_t n);

// The path itself when nothing exists there (a dangling link counts as
// something); else "stem (n).ext" for the smallest free n from 2.
std::string free_name(const std::string& path);

// A regular file of this size whose time is less than 2 s from `mtime`.
bool same_file(const std::string& path, std::int64_t size, double mtime);

// The path, or the first of its existing numbered names, holding the same
// file; the search ends at the first numbered name where nothing exists.
std::optional<std::string> existing_copy(const std::string& path, std::int64_t size, double mtime);

// Gives a finished temporary file its final name without ever replacing
// anything. Throws std::system_error (final exists: text is the path).
void _link_or_rename(const std::string& tmp, const std::string& final_path);

// The checksum kind of this build: XXH3-128, or BLAKE2b-128 without xxHash.
// Hex digest, 32 lower-case digits, most significant byte first.
class Checksum {
 public:
  virtual ~Checksum() = default;
  virtual void update(const void* data, std::size_t n) = 0;
  virtual std::string hexdigest() = 0;
};
std::unique_ptr<Checksum> _hasher();
// Checksum of the whole file, read `chunk` bytes at a time past the cache.
std::string hash_file(const std::string& path, std::size_t chunk);

// "2025-06 June" for "2025-06-..". Throws UserError with
// "Wedding date must be YYYY-MM-DD" when the year or month can't be read or
// the month is not 01-12.
std::string month_folder(std::string_view date);

// Refuses (UserError) request text the agent makes a new name of (a couple,
// a card type, a drive id) when it holds NUL or another control character.
void refuse_control_chars(std::string_view text, std::string_view what);
// Refuses a path of something that exists (a source, a folder to browse or
// copy into) when it holds NUL; other characters are the name's own.
void refuse_nul(std::string_view path, std::string_view what);

// The text made safe as one folder name ("Untitled" when nothing is left).
std::string safe_name(std::string_view text);

// One file to copy: source path, path relative to each destination folder
// (slash form), size, modification time in seconds.
struct PlannedItem {
  std::string src;
  std::string rel;
  std::int64_t size = 0;
  double mtime = 0;
  bool operator==(const PlannedItem&) const = default;
};

// Points where tests can interfere with a running job. Called on the job's
// thread; all optional.
struct TestHooks {
  // After the copy pass, before verification.
  std::function<void(const std::string& job_id)> before_verify;
  // After each chunk was written to every temporary file.
  std::function<void(const std::string& job_id, std::int64_t done_bytes)> after_chunk;
};

// Test hook only: when set, names a file; while it exists, every copy waits
// after each chunk (until cancelled), so a test can watch a copy run.
inline constexpr const char* HOLD_ENV = "ORVID_TEST_HOLD_COPY";

class CopyEngine;
namespace sys {
class File;
}

class CopyJob {
 public:
  CopyJob(CopyEngine& engine, std::vector<std::string> sources, std::vector<std::string> dest_dirs,
          std::string title, std::string mode = "copy", bool contents_only = false);
  CopyJob(const CopyJob&) = delete;
  CopyJob& operator=(const CopyJob&) = delete;

  const std::string& id() const { return id_; }
  const std::vector<std::string>& sources() const { return sources_; }
  const std::vector<std::string>& dest_dirs() const { return dest_dirs_; }
  bool contents_only() const { return contents_only_; }

  // A consistent copy of the live record; any thread.
  JobRecord record() const;
  // Raised from any thread; the job stops within one chunk.
  void request_cancel() { cancel_.store(true); }
  bool cancelled() const { return cancel_.load(); }

  // The files to copy. Entries of the sources that are not copied (links,
  // special files, folders that can't be read) go to `passed_over`.
  std::vector<PlannedItem> plan(std::vector<indexer::PassedOver>* passed_over = nullptr) const;
  // Writes the record when forced or when more than SAVE_EVERY passed (on
  // the agent's clock) since the last save.
  void save(bool force = false);
  static constexpr std::chrono::seconds SAVE_EVERY{1};
  // The whole life of the job; reports every outcome through the record and
  // the feed and lets nothing escape.
  void run();

  // (wanted path, path used) for every copy saved under a numbered name.
  const std::vector<std::pair<std::string, std::string>>& renamed() const { return renamed_; }

 private:
  struct Cancelled {};
  struct Pending;
  struct Run;
  // The steps of run(), in order (copier.cpp).
  void _plan(Run& r);
  void _copy_all(Run& r);
  void _copy_item(Run& r, std::size_t i);
  Pending _destinations(Run& r, std::size_t i);
  bool _write_temporaries(Run& r, Pending& p);
  std::int64_t _copy_bytes(Run& r, Pending& p, sys::File& src, Checksum& sum, bool holes);
  void _pass_hole(Run& r, Pending& p, Checksum& sum, std::int64_t n);
  void _moved(Run& r, std::int64_t n);
  void _flush(Run& r);
  void _enter_dir(Run& r, std::size_t k, const std::string& dir);
  void _publish(Run& r, Pending& p);
  std::string _name_copy(Run& r, const std::string& tmp, const std::string& wanted, std::size_t k);
  void _catalogue(Run& r, bool all);
  void _note_dirs(Run& r, const std::string& final_path, const std::string& dest_dir);
  bool _verify_all(Run& r);
  void _finish(Run& r, bool verified);
  void _refuse_unread_card(const Run& r) const;
  void _note_passed_over(const indexer::PassedOver& p);
  std::string job_mode() const { return record().mode; }
  void _end_unfinished(std::exception_ptr why);
  void _cleanup_tmp();
  void _final_block();
  // ".<name>.<job id>.dbpart" beside `path`, its name part cut short when the
  // whole would pass the file system's `name_max`.
  std::string _tmp_for(const std::string& path, std::size_t name_max) const;
  std::string _copy_in(const Run& r, const PlannedItem& it, const std::string& dest_dir) const;
  std::string _on_drive(const Run& r, std::size_t k, const std::string& copy) const;
  double _seconds_since(plat::Clock::steady_time t) const;
  template <class F>
  void _edit(F&& change) {
    std::lock_guard g(rec_mutex_);
    change(job_);
  }

  CopyEngine& e_;
  std::string id_;
  std::vector<std::string> sources_;
  std::vector<std::string> dest_dirs_;
  bool contents_only_ = false;
  std::atomic<bool> cancel_{false};
  std::optional<Volume> src_drive_;
  std::vector<Volume> dest_drives_;

  mutable std::mutex rec_mutex_;  // guards job_ only
  JobRecord job_;

  std::optional<plat::Clock::steady_time> _last_save;  // job thread only
  std::set<std::string> _tmps;              // job thread only
  std::vector<std::pair<std::string, std::string>> renamed_;  // job thread only
};

class CopyEngine {
 public:
  CopyEngine(db::DB& db, config::Settings& cfg, AgentHost& ctx);
  // Cancels the jobs still running and waits for their threads.
  ~CopyEngine();
  CopyEngine(const CopyEngine&) = delete;
  CopyEngine& operator=(const CopyEngine&) = delete;

  // Refuses unsafe requests (UserError with the message for the user) or starts the job
  // on its own thread and returns its id at once.
  std::string start(const std::vector<std::string>& sources, const std::vector<std::string>& dest_dirs,
                    const std::optional<std::string>& title = std::nullopt, const std::string& mode = "copy",
                    bool contents_only = false);
  // True when the job is running (its cancel flag is now raised).
  bool cancel(const std::string& job_id);
  // Consistent copies of the running jobs' records, in start order.
  std::vector<JobRecord> active() const;

  // The card-type folder of an offload on one drive.
  std::string offload_target(const std::string& dest_mount, std::string_view date, std::string_view couple,
                             const std::string& card_type) const;
  // The number the next card of this couple and type gets.
  int next_card_number(const std::vector<std::string>& dest_mounts, std::string_view date,
                       std::string_view couple, const std::string& card_type) const;
  // Offloads the card's contents into "Card <n>" on every drive.
  std::string start_offload(const std::string& card_mount, const std::vector<std::string>& dest_mounts,
                            std::string_view date, std::string_view couple, const std::string& card_type);

  // Waits until no job runs (tests and tools; the agent never waits).
  void wait_idle();
  void set_test_hooks(TestHooks hooks);

  db::DB& db() { return db_; }
  config::Settings& cfg() { return cfg_; }
  AgentHost& ctx() { return ctx_; }

 private:
  friend class CopyJob;
  struct Running {
    std::shared_ptr<CopyJob> job;
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> finished;
  };

  std::shared_ptr<CopyJob> _admit(const std::vector<std::string>& sources, const std::vector<std::string>& dest_dirs,
                                  const std::optional<std::string>& title, const std::string& mode,
                                  bool contents_only);
  std::string _launch(const std::shared_ptr<CopyJob>& job);
  void _finished(const std::string& job_id);  // called by a job at the end of its final block
  TestHooks _hooks() const;
  TestHooks _hold_from_env();
  bool _cancelled(const std::string& job_id) const;
  int _next_card_number(const std::vector<std::string>& dest_mounts, std::string_view date,
                        std::string_view couple, const std::string& card_type) const;

  db::DB& db_;
  config::Settings& cfg_;
  AgentHost& ctx_;

  mutable std::mutex mutex_;  // guards active_, threads_, hooks_
  std::condition_variable idle_;
  std::vector<std::shared_ptr<CopyJob>> active_;  // start order
  std::list<Running> threads_;
  TestHooks hooks_;

  // Held from choosing a card number until the job holding it is in active_,
  // so two offloads never get the same number.
  std::mutex offload_mutex_;
};

// The few file-system calls a copy needs, one implementation per system.
namespace sys {

// What a copy needs to know of a path.
struct FileInfo {
  bool regular = false;
  bool folder = false;
  std::int64_t size = 0;
  double mtime = 0;      // seconds since the epoch, with fraction
  unsigned perms = 0644;  // permission bits (0644 where the system has none)
  // Bytes the file takes on disk; -1 where the system doesn't say. Less
  // than `size` for a file with holes.
  std::int64_t allocated = -1;
};

// A stretch of a file that holds data: bytes [begin, end).
struct Extent {
  std::int64_t begin = 0;
  std::int64_t end = 0;
};

// An open file that closes itself. Errors throw std::system_error whose text
// is the system's message and the path.
class File {
 public:
  File() = default;
  ~File();
  File(File&& o) noexcept;
  File& operator=(File&& o) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  // For reading, past the system's file cache where the system allows it.
  // `size`, when known, spares the read-ahead advice for a file that is read
  // in one piece.
  static File open_read(const std::string& path, std::int64_t size = -1);
  // A new file; fails when anything at all exists at the path. `perms` are
  // the permission bits it gets from the start, less the process's umask
  // (systems without such bits ignore them).
  static File create_exclusive(const std::string& path, unsigned perms = 0644);

  // Fills `buf` as far as the file allows; 0 at the end.
  std::size_t read(char* buf, std::size_t n);
  // The first data at or after `from` in a file of `size` bytes, with the
  // read position moved to its start; {size, size} when only a hole is left.
  // Where the system can't tell holes from data, all of [from, size) is data.
  Extent next_data(std::int64_t from, std::int64_t size);
  void write_all(const char* buf, std::size_t n);
  // Moves the write position `n` bytes on without writing, so the skipped
  // bytes stay a hole (zeros) where the file system keeps holes.
  void skip(std::int64_t n);
  // Sets the length; a file that ends in a hole gets its full size.
  void set_size(std::int64_t n);
  // Sets access and modification time.
  void set_mtime(double mtime);
  // Asks the system to start reading the next `n` bytes ahead of use.
  void prefetch(std::size_t n);
  // Forces data and metadata to disk, then lets the cached pages go so a
  // later read comes from the disk.
  void sync();
  // The same for many files at once: one flush of each file system they are
  // on instead of one per file (a journal commit each).
  static void sync_all(const std::vector<File*>& files);
  // Closes and reports a failing close.
  void close();
  // Type, size, time and permission bits of the open file itself.
  FileInfo info() const;
  const std::string& path() const { return path_; }

 private:
  struct Native;  // the system's handle of the open file (per-system backend)
  File(std::unique_ptr<Native> native, std::string path);
  std::unique_ptr<Native> native_;
  std::string path_;
  std::int64_t offset_ = 0;  // read position, for prefetch
};

// Every call below takes paths longer than the system's path limit.
// The path's type, size and time (links followed unless `follow` is false);
// nullopt when nothing is there or it can't be read.
std::optional<FileInfo> file_info(const std::string& path, bool follow = true);
// Removes a file (never a folder); false with errno set otherwise.
bool remove_file(const std::string& path);
// Creates the folder and any missing parents; an existing folder is fine.
// Throws std::system_error.
void make_dirs(const std::string& path);
// The longest file name, in bytes, the folder's file system takes (255 when unknown).
std::size_t name_max(const std::string& dir);

// Hard link, or a rename that never replaces; false with errno set otherwise
// (EEXIST when something has the new name).
bool link_file(const std::string& from, const std::string& to);
bool rename_noreplace(const std::string& from, const std::string& to);
// Forces a folder's entries to disk; failures are ignored.
void sync_dir(const std::string& dir);
// Free bytes for an unprivileged writer; throws on failure.
std::int64_t free_bytes(const std::string& dir);
// Anything at the path, links not followed.
bool lexists(const std::string& path);

}  // namespace sys

// RFC 7693 BLAKE2b, unkeyed, digest of 1 to 64 bytes.
class Blake2b {
 public:
  explicit Blake2b(std::size_t outlen);
  void update(const void* data, std::size_t n);
  std::vector<std::uint8_t> digest();

 private:
  void compress(bool last);
  std::uint64_t h_[8];
  std::uint64_t t_[2] = {0, 0};
  std::uint8_t b_[128];
  std::size_t c_ = 0;
  std::size_t outlen_;
};

}  // namespace orvid::copier
