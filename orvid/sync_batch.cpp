// Pushes of the outbox and of changed folders, in batches that stay inside the
// cloud's per-request limits; items the cloud keeps refusing are set aside.
#include <algorithm>
#include <charconv>
#include <cmath>

#include <sqlite3.h>

#include "orvid/log.h"
#include "orvid/sync.h"

namespace orvid::sync {

namespace {

struct OutboxKind {
  const char* tbl;
  const char* key;
  int per_stmt;
};
// In batch order.
constexpr OutboxKind OUTBOX_KINDS[] = {{"drives_del", "drives_del", 3}, {"drives", "drives", 7},
                                       {"drive_info", "drive_info", 1}, {"copy_jobs", "jobs", 4},
                                       {"events", "events", 14},        {"deletions", "deletions", 7}};
constexpr const char* FOLDERS_DEL = "folders_del";
constexpr const char* FOLDERS = "folders";
constexpr int KIND_ROWS = 200;   // outbox rows of one kind looked at per batch
constexpr int DIRTY_ROWS = 400;  // dirty folders looked at per batch
constexpr std::int64_t DEL_BYTES = 80;
constexpr std::int64_t ROW_BYTES = 120;  // a listing row's cost beyond its listing

constexpr int DIRTY_STEP = 64;  // read at a time: a batch usually fills long before 400
const char* const DIRTY_SQL =
    "SELECT d.rowid, d.drive_id, d.folder, IFNULL(c.parts, 0) FROM cloud_dirty d "
    "LEFT JOIN cloud_folders c ON c.drive_id = d.drive_id AND c.folder = d.folder WHERE d.rowid > ? "
    "ORDER BY d.rowid LIMIT ?";

const char* const STUCK_TABLE =
    "CREATE TABLE IF NOT EXISTS cloud_stuck (kind TEXT, a TEXT, b TEXT, info TEXT, payload TEXT, reason TEXT, "
    "at TEXT)";

std::int64_t ceil_div(std::int64_t a, std::int64_t b) { return (a + b - 1) / b; }

std::string text_of(const json& v) { return v.is_string() ? v.get<std::string>() : std::string(); }

// A stored payload as JSON; text that is not valid UTF-8 is cleaned first.
json payload_json(const std::string& text, std::int64_t id) {
  json parsed = json::parse(text, nullptr, false);
  if (parsed.is_discarded()) parsed = json::parse(fix_surrogate_escapes(_text(text)), nullptr, false);
  if (parsed.is_discarded()) throw ProtocolError("outbox row " + std::to_string(id) + " holds no JSON");
  return parsed;
}

json deletion_entry(const std::string& drive_id, const std::string& folder, std::size_t from_part) {
  return json{{"drive_id", _text(drive_id)}, {"path", _text(folder)}, {"from_part", from_part}};
}

void append_number(std::string& out, std::int64_t n) {
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, n).ptr;
  out.append(digits, end);
}

// The push body: the machine record, then the lists in batch order (the
// folders list goes last, as text, when the batch is sent).
json assemble(json machine, json& lists) {
  json body = {{"machine", std::move(machine)}};
  for (auto& [key, list] : lists.items())
    if (key != FOLDERS_DEL) body[key] = std::move(list);
  if (lists.contains(FOLDERS_DEL)) body[FOLDERS_DEL] = std::move(lists[FOLDERS_DEL]);
  return body;
}

// Parts [from, to) as the folders list's text, each after a "," but the first.
template <class Parts>
void append_rows(std::string& text, const Parts& parts, std::size_t from, std::size_t to) {
  for (std::size_t i = from; i < to; ++i) {
    if (!text.empty()) text += ',';
    text += parts[i].text;
  }
}

// Adds parts [from, to) to the batch's folders list; answers where they are in its text.
template <class Parts>
std::pair<std::size_t, std::size_t> add_rows(Batch& b, const Parts& parts, std::size_t from, std::size_t to) {
  b.has_folders = true;
  const std::size_t begin = b.folders_text.size();
  append_rows(b.folders_text, parts, from, to);
  return {begin, b.folders_text.size()};
}

}  // namespace

int per_stmt(std::string_view push_key) {
  for (const auto& k : OUTBOX_KINDS)
    if (push_key == k.key) return k.per_stmt;
  if (push_key == FOLDERS_DEL) return 33;
  if (push_key == FOLDERS) return 14;
  return 1;
}

std::string push_key_of(std::string_view outbox_kind) {
  for (const auto& k : OUTBOX_KINDS)
    if (outbox_kind == k.tbl) return k.key;
  return std::string(outbox_kind);
}

// --- budget ---

Budget::Budget(double scale)
    : statements_(std::max(2, static_cast<int>(std::floor((MAX_STATEMENTS - 1) * scale)))),
      bytes_(std::max<std::int64_t>(20'000, static_cast<std::int64_t>(std::floor(MAX_BYTES * scale)))) {}

int Budget::cost(const std::string& key, int n) const {
  auto it = counts_.find(key);
  const std::int64_t have = it == counts_.end() ? 0 : it->second;
  const std::int64_t per = per_stmt(key);
  return static_cast<int>(ceil_div(have + n, per) - ceil_div(have, per));
}

bool Budget::take(const std::string& key, int n, std::int64_t size) {
  if (cost(key, n) > statements_ || size > bytes_) return false;
  force(key, n, size);
  return true;
}

void Budget::force(const std::string& key, int n, std::int64_t size) {
  statements_ -= cost(key, n);
  bytes_ -= size;
  counts_[key] += n;
}

bool Batch::has_data() const { return body.size() > 1 || has_folders; }

void Batch::write_text(std::string& out) const {
  ascii_json(body, out);
  if (!has_folders) return;
  out.pop_back();  // the body's closing "}": the folders list goes last
  out += ",\"folders\":[";
  out += folders_text;
  out += "]}";
}

json Batch::whole_body() const {
  std::string text;
  write_text(text);
  return json::parse(text);
}

// --- reading ---

std::int64_t CloudSync::pending() {
  auto row = db_.one("SELECT (SELECT COUNT(*) FROM outbox) + (SELECT COUNT(*) FROM cloud_dirty) AS n");
  return row ? (*row)["n"].get<std::int64_t>() : 0;
}

bool CloudSync::busy() const {
  try {
    return host_.copying();
  } catch (...) {
    return false;  // can't be told
  }
}

std::vector<json> CloudSync::_folder_rows(const std::string& drive_id, const std::string& folder) {
  std::vector<json> rows;
  for (const auto& part : folder_parts(drive_id, folder)) rows.push_back(json::parse(part.text));
  return rows;
}

std::vector<CloudSync::FolderPart> CloudSync::folder_parts(const std::string& drive_id, const std::string& folder) {
  // Names go into one buffer: a string per file cost more than the query.
  struct File {
    std::size_t at;
    std::size_t length;
    std::int64_t size;
    std::int64_t mtime;
  };
  std::string names;
  std::vector<File> files;
  // Two arms so both use the (drive_id, folder) index; null folders are the
  // root's. Sorted here: cheaper than the database's sorter for small folders.
  db_.each(
      "SELECT name, size, mtime FROM files WHERE drive_id = ?1 AND folder = ?2 AND present = 1 "
      "UNION ALL SELECT name, size, mtime FROM files WHERE drive_id = ?1 AND folder IS NULL AND ?2 = '' "
      "AND present = 1",
      {drive_id, folder}, [&](sqlite3_stmt* st) {
        const auto* name = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
        const auto length = static_cast<std::size_t>(sqlite3_column_bytes(st, 0));
        // Sizes and times in whole units, the fraction dropped; 0 when missing.
        files.push_back(File{names.size(), length, sqlite3_column_int64(st, 1),
                             static_cast<std::int64_t>(sqlite3_column_double(st, 2))});
        if (name) names.append(name, length);
      });
  const auto name_of = [&](const File& f) { return std::string_view(names).substr(f.at, f.length); };
  const auto by_name = [&](const File& a, const File& b) { return name_of(a) < name_of(b); };
  // The folder index holds a folder's files in name order already.
  if (!std::is_sorted(files.begin(), files.end(), by_name)) std::sort(files.begin(), files.end(), by_name);

  // Each part is written as the push sends it, in the key order of a JSON
  // object {drive_id, path, part, files, bytes, newest, listing}; its cost
  // counts the characters of the listing before escaping.
  std::vector<FolderPart> parts;
  std::string head = "{\"drive_id\":\"";
  ascii_escape(_text(drive_id), head);
  head += "\",\"path\":\"";
  ascii_escape(_text(folder), head);
  head += "\",\"part\":";
  std::string listing, scratch;
  for (std::size_t start = 0; start < files.size(); start += CHUNK_FILES) {
    const std::size_t end = std::min(files.size(), start + CHUNK_FILES);
    listing.clear();
    std::int64_t bytes = 0, newest = files[start].mtime;
    std::size_t chars = 0;
    for (std::size_t i = start; i < end; ++i) {
      if (i > start) {
        listing += "\\n";
        ++chars;
      }
      chars += append_clean_escaped(listing, name_of(files[i]), scratch);
      const std::size_t at = listing.size();
      listing += "\\t";
      append_number(listing, files[i].size);
      listing += "\\t";
      append_number(listing, files[i].mtime);
      chars += listing.size() - at - 2;  // each escaped tab is one character
      bytes += files[i].size;
      newest = std::max(newest, files[i].mtime);
    }
    std::string text = head;
    append_number(text, static_cast<std::int64_t>(parts.size()));
    text += ",\"files\":";
    append_number(text, static_cast<std::int64_t>(end - start));
    text += ",\"bytes\":";
    append_number(text, bytes);
    text += ",\"newest\":";
    append_number(text, newest);
    text += ",\"listing\":\"";
    text += listing;
    text += "\"}";
    parts.push_back(FolderPart{std::move(text), static_cast<std::int64_t>(chars) + ROW_BYTES});
  }
  return parts;
}

// --- building ---

std::size_t CloudSync::listing_hash(const std::vector<FolderPart>& parts) {
  std::size_t h = parts.size();
  for (const auto& p : parts) h = h * 1099511628211u ^ std::hash<std::string_view>{}(p.text);
  return h;
}

// Parts of a folder sent in pieces that the cloud holds from a try not
// finished: when the folder starts again, they count as held there.
int CloudSync::sent_earlier(const std::string& drive_id, const std::string& folder) const {
  auto it = partial_.find({drive_id, folder});
  return it == partial_.end() ? 0 : it->second.next;
}

// A folder sent in pieces goes on where it stopped, unless it changed since
// its first piece was read: then it starts again, so the cloud never holds
// parts of two different states.
int CloudSync::partial_start(const std::string& drive_id, const std::string& folder,
                             const std::vector<FolderPart>& parts) const {
  auto it = partial_.find({drive_id, folder});
  if (it == partial_.end() || static_cast<std::size_t>(it->second.next) >= parts.size()) return 0;
  return it->second.listing_hash == listing_hash(parts) ? it->second.next : 0;
}

void CloudSync::take_outbox(Batch& b, Budget& budget, json& lists) {
  for (const auto& kind : OUTBOX_KINDS) {
    const auto rows = db_.q("SELECT id, payload FROM outbox WHERE tbl = ? ORDER BY id LIMIT ?", {kind.tbl, KIND_ROWS});
    for (const auto& row : rows) {
      const std::string& text = row["payload"].get_ref<const std::string&>();
      if (!budget.take(kind.key, 1, static_cast<std::int64_t>(char_length(text)))) break;
      const std::int64_t id = row["id"].get<std::int64_t>();
      lists[kind.key].push_back(payload_json(text, id));
      b.outbox.push_back(id);
    }
  }
}

// Up to `limit` dirty folders after the one at `after` in the table's own
// order, with the part count the cloud holds of each.
std::vector<CloudSync::Dirty> CloudSync::dirty_folders(std::int64_t after, int limit) {
  std::vector<Dirty> out;
  db_.each(DIRTY_SQL, {after, limit}, [&](sqlite3_stmt* st) {
    const auto text = [st](int col) {
      const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st, col));
      return p ? std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(st, col))) : std::string();
    };
    out.push_back(Dirty{sqlite3_column_int64(st, 0), text(1), text(2), sqlite3_column_int(st, 3)});
  });
  return out;
}

// Dirty folders, at most DIRTY_ROWS, until the batch is full.
void CloudSync::take_folders(Batch& b, Budget& budget, json& lists) {
  std::int64_t after = 0;
  for (int looked = 0; looked < DIRTY_ROWS;) {
    const auto dirty = dirty_folders(after, std::min(DIRTY_STEP, DIRTY_ROWS - looked));
    for (const auto& d : dirty)
      if (!take_folder(b, budget, lists, d)) return;
    if (dirty.size() < static_cast<std::size_t>(DIRTY_STEP)) return;
    looked += static_cast<int>(dirty.size());
    after = dirty.back().rowid;
  }
}

Batch CloudSync::build_payload(bool with_folders) {
  if (forget_partial_.exchange(false)) partial_.clear();
  Batch b;
  Budget budget(scale_);
  json lists = json::object();
  const db::DB::ReadTogether reads(db_);
  b.changes = db_.total_changes();
  take_outbox(b, budget, lists);
  if (with_folders) take_folders(b, budget, lists);
  b.body = assemble(machine_record(), lists);
  return b;
}

// Takes the folder whole when it fits; false when the batch is done.
bool CloudSync::take_folder(Batch& b, Budget& budget, json& lists, const Dirty& dirty) {
  const std::string& drive_id = dirty.drive_id;
  const std::string& folder = dirty.folder;
  std::vector<FolderPart> parts = folder_parts(drive_id, folder);
  const int count = static_cast<int>(parts.size());
  const int start = partial_start(drive_id, folder, parts);
  Dirty d = dirty;
  if (start == 0) d.cloud_parts = std::max(d.cloud_parts, sent_earlier(drive_id, folder));
  const int cloud_parts = d.cloud_parts;
  const bool needs_deletion = count < cloud_parts;
  std::int64_t size = 0;
  for (int i = start; i < count; ++i) size += parts[static_cast<std::size_t>(i)].cost;

  const Budget before = budget;
  const bool fits = (!needs_deletion || budget.take(FOLDERS_DEL, 1, DEL_BYTES)) &&
                    (start == count || budget.take(FOLDERS, count - start, size));
  if (fits) {
    if (needs_deletion) lists[FOLDERS_DEL].push_back(deletion_entry(drive_id, folder, parts.size()));
    const auto [from, to] = add_rows(b, parts, static_cast<std::size_t>(start), parts.size());
    b.folders.push_back(FolderTaken{drive_id, folder, count, true, 0, cloud_parts, start, from, to});
    return true;
  }
  budget = before;
  const bool holds_rows = !b.folders_text.empty();
  if (holds_rows || !b.outbox.empty()) return false;  // waits for a later batch
  take_pieces(b, budget, lists, d, parts, start);
  return false;
}

// A folder too big for one batch: as many parts as fit, at least one.
void CloudSync::take_pieces(Batch& b, Budget& budget, json& lists, const Dirty& d, std::vector<FolderPart>& parts,
                            int start) {
  const bool needs_deletion = static_cast<int>(parts.size()) < d.cloud_parts;
  if (start == 0 && needs_deletion) {
    if (!budget.take(FOLDERS_DEL, 1, DEL_BYTES)) budget.force(FOLDERS_DEL, 1, DEL_BYTES);
    lists[FOLDERS_DEL].push_back(deletion_entry(d.drive_id, d.folder, parts.size()));
  }
  const int count = static_cast<int>(parts.size());
  int taken = 0;
  for (int i = start; i < count; ++i) {
    const std::int64_t cost = parts[static_cast<std::size_t>(i)].cost;
    if (!budget.take(FOLDERS, 1, cost)) {
      if (taken > 0) break;
      budget.force(FOLDERS, 1, cost);
    }
    ++taken;
  }
  const auto [from, to] = add_rows(b, parts, static_cast<std::size_t>(start), static_cast<std::size_t>(start + taken));
  b.folders.push_back(FolderTaken{d.drive_id, d.folder, count, start + taken >= count, start + taken, d.cloud_parts,
                                  start, from, to, listing_hash(parts)});
}

SingleBatch CloudSync::_single_payload() {
  if (forget_partial_.exchange(false)) partial_.clear();
  SingleBatch s;
  s.batch.changes = db_.total_changes();
  json lists = json::object();
  if (auto row = db_.one("SELECT id, tbl, key, payload FROM outbox ORDER BY id LIMIT 1")) {
    const std::int64_t id = (*row)["id"].get<std::int64_t>();
    const std::string tbl = text_of((*row)["tbl"]), text = text_of((*row)["payload"]);
    lists[push_key_of(tbl)].push_back(payload_json(text, id));
    s.batch.outbox.push_back(id);
    s.item = Item{"outbox", std::to_string(id), tbl, text_of((*row)["key"]), text};
  } else if (const auto dirty = dirty_folders(0, 1); !dirty.empty()) {
    const std::string& drive_id = dirty[0].drive_id;
    const std::string& folder = dirty[0].folder;
    std::vector<FolderPart> parts = folder_parts(drive_id, folder);
    const int count = static_cast<int>(parts.size());
    const int start = partial_start(drive_id, folder, parts);
    const int cloud_parts = start == 0 ? std::max(dirty[0].cloud_parts, sent_earlier(drive_id, folder))
                                       : dirty[0].cloud_parts;
    if (start == 0 && count < cloud_parts)
      lists[FOLDERS_DEL].push_back(deletion_entry(drive_id, folder, parts.size()));
    // The folders list is there even when empty, so the push clears the mark.
    const auto [from, to] =
        add_rows(s.batch, parts, static_cast<std::size_t>(start), static_cast<std::size_t>(std::min(count, start + 1)));
    s.batch.folders.push_back(FolderTaken{drive_id, folder, count, start + 1 >= count, start + 1, cloud_parts, start,
                                          from, to, count > 1 ? listing_hash(parts) : 0});
    s.item = Item{"folder", drive_id, folder, std::to_string(count) + " part(s)", ""};
  }
  s.batch.body = assemble(machine_record(), lists);
  return s;
}

// --- pushing ---

bool CloudSync::push_once() {
  Batch b;
  std::optional<Item> item;
  if (single_) {
    SingleBatch s = _single_payload();
    b = std::move(s.batch);
    item = std::move(s.item);
  } else {
    const bool copying = busy();
    const bool live_only = copying || live_turn_;
    b = build_payload(!live_only);
    live_turn_ = false;
    if (live_only && b.outbox.empty() && !copying) b = build_payload(true);
  }
  const bool data = b.has_data();
  if (!data && host_.clock().now() - last_beat_.load() < static_cast<double>(HEARTBEAT.count())) {
    single_ = false;
    return false;
  }
  try {
    _push(b);
  } catch (const HttpError& e) {
    if (!single_ || !item || e.status < 500) throw;
    if (count_failure(*item, e)) return true;
    throw HttpError(e.status, body_text(e.body));
  }
  if (item) tries_.erase({item->kind, item->a, item->b});
  live_turn_ = true;
  last_beat_.store(host_.clock().now());
  record_success(b);
  return data;
}

// Every text of a batch is made safe as it is taken (listings, paths, stored
// payloads parsed as UTF-8), so the body is sent without a second pass.
void CloudSync::_push(const Batch& b) {
  if (base().empty()) throw UserError(NO_CLOUD_ADDRESS);
  // One buffer for every push: a fresh 300 kB one costs a page fault per page.
  push_text_.clear();
  push_text_.reserve(static_cast<std::size_t>(MAX_BYTES) + 4096);
  b.write_text(push_text_);
  _send_json("POST", "/api/agent/push", push_text_);
}

// One more server error for the item; at the third it is set aside (true).
bool CloudSync::count_failure(const Item& item, const HttpError& e) {
  const auto id = std::make_tuple(item.kind, item.a, item.b);
  if (++tries_[id] < 3) return false;
  tries_.erase(id);
  _set_aside(item, "HTTP " + std::to_string(e.status) + ": " + body_text(e.body));
  return true;
}

// Whether the folder still reads as the parts this batch sent of it.
bool CloudSync::sent_as_it_is(const Batch& b, const FolderTaken& f) {
  const auto parts = folder_parts(f.drive_id, f.folder);
  if (static_cast<int>(parts.size()) != f.parts) return false;
  std::string now;
  append_rows(now, parts, static_cast<std::size_t>(f.start), parts.size());
  std::string_view sent = std::string_view(b.folders_text).substr(f.text_from, f.text_to - f.text_from);
  if (sent.starts_with(',')) sent.remove_prefix(1);  // rows start with "{"
  return sent == now;
}

void CloudSync::record_success(const Batch& b) {
  std::lock_guard g(db_.lock());
  // Other threads go on marking folders while a push is on its way; a mark
  // on a folder already marked changes no row. A folder written meanwhile
  // keeps its mark, so its new state goes with a later push.
  const bool written_meanwhile = db_.total_changes() != b.changes;
  for (std::int64_t id : b.outbox) db_.exec("DELETE FROM outbox WHERE id = ?", {id});
  for (const auto& f : b.folders) {
    if (!f.complete) {
      partial_[{f.drive_id, f.folder}] = Partial{f.next, f.listing_hash};
      continue;
    }
    partial_.erase({f.drive_id, f.folder});
    if (!written_meanwhile || sent_as_it_is(b, f))
      db_.exec("DELETE FROM cloud_dirty WHERE drive_id = ? AND folder = ?", {f.drive_id, f.folder});
    // Most pushes leave a folder's part count as it was: nothing to write.
    if (f.parts == f.cloud_parts) continue;
    if (f.parts > 0) {
      db_.exec("INSERT INTO cloud_folders (drive_id, folder, parts) VALUES (?, ?, ?) "
               "ON CONFLICT (drive_id, folder) DO UPDATE SET parts = excluded.parts",
               {f.drive_id, f.folder, f.parts});
    } else {
      db_.exec("DELETE FROM cloud_folders WHERE drive_id = ? AND folder = ?", {f.drive_id, f.folder});
    }
  }
  // Committed every few pushes, and whenever the loop has nothing more to
  // send: most of a push's log writes are the same pages again. A crash
  // before the commit only sends those pushes again, which the cloud accepts.
  if (++pushes_not_committed_ >= PUSHES_PER_COMMIT) commit_pushes();
}

void CloudSync::commit_pushes() {
  std::lock_guard g(db_.lock());
  db_.commit();
  pushes_not_committed_ = 0;
}

// --- set-aside items ---

void CloudSync::_set_aside(const Item& item, const std::string& reason) {
  const std::string cut = cut_chars(reason, 300);
  {
    std::lock_guard g(db_.lock());
    db_.exec(STUCK_TABLE);
    db_.exec("INSERT INTO cloud_stuck (kind, a, b, info, payload, reason, at) VALUES (?, ?, ?, ?, ?, ?, ?)",
             {item.kind, item.a, item.b, item.info, item.payload, cut, db::ts_iso(host_.clock().now())});
    if (item.kind == "outbox") {
      db_.exec("DELETE FROM outbox WHERE id = ?", {std::stoll(item.a)});
    } else {
      db_.exec("DELETE FROM cloud_dirty WHERE drive_id = ? AND folder = ?", {item.a, item.b});
      partial_.erase({item.a, item.b});
    }
    db_.commit();
  }
  ++stuck_;
  log::info("cloud keeps refusing " + item.kind + " " + item.b + " " + item.info + " — set aside (" +
            cut_chars(cut, 120) + ")");
}

void CloudSync::retry_stuck() {
  {
    std::lock_guard g(db_.lock());
    db_.exec(STUCK_TABLE);
    for (const auto& row : db_.q("SELECT kind, a, b, info, payload FROM cloud_stuck ORDER BY rowid")) {
      if (text_of(row["kind"]) == "folder") {
        db_.exec("INSERT OR IGNORE INTO cloud_dirty (drive_id, folder) VALUES (?, ?)", {row["a"], row["b"]});
      } else {
        // A newer record of the same kind and key, queued meanwhile, wins.
        db_.exec("INSERT OR IGNORE INTO outbox (tbl, key, payload) VALUES (?, ?, ?)",
                 {row["b"], row["info"], row["payload"]});
      }
    }
    db_.exec("DELETE FROM cloud_stuck");
    db_.commit();
  }
  stuck_.store(0);
}

void CloudSync::mark_everything_dirty() {
  {
    std::lock_guard g(db_.lock());
    db_.exec("DELETE FROM cloud_folders");
    db_.exec(
        "INSERT OR IGNORE INTO cloud_dirty (drive_id, folder) SELECT DISTINCT drive_id, IFNULL(folder, '') "
        "FROM files WHERE present = 1 AND drive_id NOT IN (SELECT id FROM drives WHERE kind = 'card')");
    db_.commit();
  }
  // Parts already sent went to the old cloud: large folders start again.
  forget_partial_.store(true);
  for (const auto& row : db_.q("SELECT id FROM drives WHERE kind IS NOT 'card'"))
    db_.push_drive(row["id"].get<std::string>(), host_.machine_id());
}

}  // namespace orvid::sync
