#pragma once
// The thumbnail tests' world: a data folder, database, settings, a fake
// agent, the service, and a "drive" folder for source files.
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "orvid/log.h"
#include "orvid/thumbs.h"
#include "tests/fake_host.h"
#include "tests/testlib.h"

namespace orvid::thumbs::testenv {

namespace fs = std::filesystem;

struct Env {
  testing::TempDir tmp;
  db::DB db{(tmp / "orvid.sqlite").string()};
  bool upgraded = (db.upgrade(), true);
  config::Settings cfg{config::DEFAULTS(), (tmp / "data").string()};
  testing::FakeHost host;
  std::unique_ptr<Thumbs> svc;

  explicit Env(Thumbs::ShellThumbnail shell = nullptr) {
    log::set_file((tmp / "orvid.log").string());
    svc = std::make_unique<Thumbs>(db, cfg, host, (tmp / "thumbs").generic_string(), std::move(shell));
  }
  ~Env() { svc.reset(); }

  // A copy of a sample file on the drive folder; returns its path (slash form, as the agent gives paths).
  std::string sample(const std::string& rel, const std::string& as) {
    const fs::path dest = tmp / "drive" / as;
    fs::create_directories(dest.parent_path());
    fs::copy_file(testing::testdata(rel), dest, fs::copy_options::overwrite_existing);
    // The samples are read-only; Windows would refuse to delete the copy.
    fs::permissions(dest, fs::perms::owner_write, fs::perm_options::add);
    return dest.generic_string();
  }
  std::string photo(const std::string& as) { return sample("orientation/1.jpg", as); }
  std::string file(const std::string& as, const std::string& content) {
    testing::write_file(tmp / "drive" / as, content);
    return (tmp / "drive" / as).generic_string();
  }
  static std::int64_t size_of(const std::string& p) { return static_cast<std::int64_t>(fs::file_size(p)); }
  bool made(const std::string& name, const std::string& path) { return svc->have(key_for(name, size_of(path))); }
  std::string log_text() { return testing::read_file(tmp / "orvid.log"); }
  std::int64_t upload_rows() { return db.one("SELECT count(*) AS n FROM thumb_upload")->at("n").get<std::int64_t>(); }
};

using orvid::testing::eventually;

}  // namespace orvid::thumbs::testenv
