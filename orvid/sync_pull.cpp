// Thumbnail uploads and fetches, drive labels from the cloud, and a drive's
// listing pages for seeding.
#include <cstdio>
#include <fstream>
#include <sstream>

#include "orvid/log.h"
#include "orvid/plat.h"
#include "orvid/sync.h"

namespace orvid::sync {

namespace {

// How long push_thumbs stays quiet after the cloud answers 404 or 501.
constexpr std::chrono::seconds THUMBS_PAUSE{3600};
constexpr int DROP_AFTER_TRIES = 4;  // a fifth failed upload drops the row
// pull_drive_files takes a page with fewer rows than this as the last one, so the number has to
// match the page size the cloud uses.
constexpr std::size_t SEED_PAGE = 100;
std::string no_thumb_store() {
  return "the cloud can't store thumbnails yet (run cloudflare/setup.sh again); kept on this " +
         plat::computer_word();
}

// An unreadable file gives nullopt, while an empty one gives an empty string.
std::optional<std::string> read_whole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream s;
  s << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return s.str();
}

// A missing key becomes null, so pull_labels stores NULL for it.
json value_or_null(const json& entry, const char* key) {
  auto it = entry.find(key);
  return it == entry.end() ? json(nullptr) : *it;
}

// After the last row of a page: its path, U+0001 and its part as six digits.
std::string seed_cursor(const json& row) {
  const json& path = row.contains("path") ? row["path"] : json(nullptr);
  // A missing part counts as 0. A last row with path "a/b.mov" and part 3 gives "a/b.mov", U+0001,
  // "000003".
  const std::int64_t part = row.contains("part") && row["part"].is_number() ? row["part"].get<std::int64_t>() : 0;
  char digits[32];
  std::snprintf(digits, sizeof digits, "%06lld", static_cast<long long>(part));
  return (path.is_string() ? path.get<std::string>() : std::string()) + "\x01" + digits;
}

}  // namespace

// Sends up to count queued thumbnails, lowest rowid first, and returns how many went up. An
// exception other than HttpError leaves the method with the current row still queued.
int CloudSync::push_thumbs(int count) {
  if (!cfg_.flag("thumbs_upload", true) || host_.clock().now() < thumbs_off_until_) return 0;
  const auto rows = db_.q("SELECT key, tries FROM thumb_upload ORDER BY rowid LIMIT ?", {count});
  int uploaded = 0;
  for (const auto& row : rows) {
    const std::string key = row["key"].get<std::string>();
    const std::string path = host_.thumb_path(key);
    if (path.empty()) return uploaded;  // the agent keeps no thumbnails
    const auto data = read_whole(path);
    if (!data) {
      // The picture can't be read, so there is nothing to send and the row goes.
      db_.x("DELETE FROM thumb_upload WHERE key = ?", {key});
      continue;
    }
    try {
      _bytes("POST", "/api/agent/thumb?" + form_encode({{"k", key}}), *data, "image/jpeg");
    } catch (const HttpError& e) {
      if (e.status == 404 || e.status == 501) {
        // The rows stay queued and are tried again once the pause is over.
        thumbs_off_until_ = host_.clock().now() + static_cast<double>(THUMBS_PAUSE.count());
        log::info(no_thumb_store());
        return uploaded;
      }
      // A refused login says nothing about this thumbnail, so no try is counted and the batch
      // ends.
      if (e.status == 401 || e.status == 403) return uploaded;
      const std::int64_t tries = row["tries"].is_number() ? row["tries"].get<std::int64_t>() : 0;
      // The first four failures store 1 to 4; the fifth finds 4 and deletes the row. Failed rows
      // keep their place at the front, so without this they could fill every batch.
      if (tries >= DROP_AFTER_TRIES) {
        db_.x("DELETE FROM thumb_upload WHERE key = ?", {key});  // stays on this computer
      } else {
        db_.x("UPDATE thumb_upload SET tries = ? WHERE key = ?", {tries + 1, key});
      }
      continue;
    }
    // Deleted only after the upload succeeded: a stop in between means a repeated upload, not a
    // lost one.
    db_.x("DELETE FROM thumb_upload WHERE key = ?", {key});
    ++uploaded;
  }
  return uploaded;
}

// Any failure becomes nullopt, so a caller can't tell a missing thumbnail from a network error.
std::optional<std::string> CloudSync::fetch_thumb(const std::string& key) {
  if (!enabled()) return std::nullopt;
  try {
    return _bytes("GET", "/api/agent/thumb?" + form_encode({{"k", key}}));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

void CloudSync::pull_labels() {
  json answer = _req("GET", "/api/agent/labels");
  if (answer.is_null()) answer = json::array();
  if (!answer.is_array()) throw ProtocolError("the cloud's label list is not a list");
  for (const auto& entry : answer) {
    if (!entry.is_object() || !entry.contains("id") || entry["id"].is_null())
      throw ProtocolError("a label entry from the cloud has no drive id");
    // Only drives already in the table are changed. Updates made before a bad entry are not undone
    // here.
    db_.x("UPDATE drives SET label = ?, location = ?, notes = ? WHERE id = ?",
          {value_or_null(entry, "label"), value_or_null(entry, "location"), value_or_null(entry, "notes"),
           entry["id"]});
  }
}

// The empty cursor asks for the first page. With 250 rows the pages hold 100, 100 and 50, and the
// short one ends the loop; with 200 rows a third request returns an empty page, which is not
// passed to on_page.
void CloudSync::pull_drive_files(const std::string& drive_id, const std::function<void(const json&)>& on_page) {
  std::string cursor;
  while (true) {
    const json page = _req("GET", "/api/agent/seed?" + form_encode({{"d", drive_id}, {"after", cursor}}));
    if (page.is_null() || page.empty()) return;
    if (!page.is_array()) throw ProtocolError("the cloud's listing page is not a list");
    on_page(page);
    cursor = seed_cursor(page.back());
    if (page.size() < SEED_PAGE) return;
  }
}

}  // namespace orvid::sync
