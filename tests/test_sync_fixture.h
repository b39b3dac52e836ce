#pragma once
// A cloud client over a temporary catalogue, signed in to a fake cloud in this
// process, on a fake clock.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>

#include "orvid/config.h"
#include "orvid/db.h"
#include "orvid/log.h"
#include "orvid/sync.h"
#include "tests/fake_cloud.h"
#include "tests/fake_host.h"
#include "tests/testlib.h"

namespace orvid::sync::testing {

using orvid::testing::FakeCloud;
using orvid::testing::FakeHost;
using orvid::testing::TempDir;
using Reply = FakeCloud::Reply;

using orvid::testing::eventually;

class SyncTest : public ::testing::Test {
 protected:
  TempDir home;
  std::string ca_path = (home / "ca.pem").string();
  std::unique_ptr<FakeCloud> cloud = std::make_unique<FakeCloud>(ca_path);
  FakeHost host;
  std::unique_ptr<config::Settings> cfg;
  std::unique_ptr<db::DB> db;
  std::unique_ptr<CloudSync> sync;

  void SetUp() override {
    config::SettingsMap m = config::DEFAULTS();
    m["cloud_url"] = cloud->url();
    m["cloud_token"] = FakeCloud::TOKEN;
    m["cloud_team"] = "team-1";
    cfg = std::make_unique<config::Settings>(m, home.str());
    std::filesystem::copy_file(empty_catalogue(), home / "orvid.sqlite");
    db = std::make_unique<db::DB>((home / "orvid.sqlite").string());
    log::set_file((home / "orvid.log").string());
    make_sync();
  }
  void TearDown() override {
    sync.reset();
    log::set_file("");
  }

  // A fresh client on the same catalogue (an agent restart).
  void make_sync(std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    sync.reset();
    sync = std::make_unique<CloudSync>(*db, *cfg, host, Options{TlsSettings{ca_path}, timeout});
  }

  std::string log_text() const {
    std::error_code ec;
    if (!std::filesystem::exists(home / "orvid.log", ec)) return "";
    return orvid::testing::read_file(home / "orvid.log");
  }

  std::int64_t count(const std::string& sql, const db::Args& args = {}) {
    return db->one(sql, args)->begin()->get<std::int64_t>();
  }

  // n present files named f0000.jpg... in the folder, each `size` bytes.
  void add_files(const std::string& drive, const std::string& folder, int n, std::int64_t size = 1000) {
    std::lock_guard g(db->lock());
    for (int i = 0; i < n; ++i) {
      char name[32];
      std::snprintf(name, sizeof name, "f%05d.jpg", i);
      db->put_file(drive, folder.empty() ? name : folder + "/" + name, size, 1700000000.5 + i, false);
    }
    db->commit();
  }

  // A new catalogue is dozens of synced writes; every test starts from a copy.
  static std::string empty_catalogue() {
    static TempDir dir;
    static const std::string path = [] {
      const std::string p = (dir / "empty.sqlite").string();
      db::DB(p).upgrade();
      return p;
    }();
    return path;
  }

  void advance(std::chrono::seconds d) { host.fake_clock.advance(d); }
};

}  // namespace orvid::sync::testing
