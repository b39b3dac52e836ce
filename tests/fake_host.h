#pragma once
// An AgentHost for the tests of the modules below the agent (copier, watcher,
// thumbnails, sync): a volume list the test controls, a fake clock, a small
// worker pool, and a record of what the module asked of the agent.
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "orvid/host.h"
#include "orvid/plat.h"
#include "orvid/plat_clock.h"
#include "orvid/plat_pool.h"

namespace orvid::testing {

class FakeHost : public AgentHost {
 public:
  FakeHost() : pool(1, "test-worker") {
    snap.internal.id = "int-test";
    snap.internal.kind = "internal";
    snap.internal.volume_name = "Test (internal)";
#ifdef _WIN32
    // The system drive, which holds the tests' temporary folders.
    const char* drive = std::getenv("SystemDrive");
    snap.internal.mount_point = std::string(drive && *drive ? drive : "C:") + "/";
#else
    snap.internal.mount_point = "/";
#endif
  }

  VolumeSnapshot volumes_snapshot() const override {
    std::lock_guard g(m);
    return snap;
  }
  const std::string& machine_id() const override { return mid; }
  const std::string& machine_name() const override { return mname; }
  const std::string& operator_name() const override { return op; }
  void watcher_ignore(const std::string& path, bool on) override {
    std::lock_guard g(m);
    ignores.push_back((on ? "+" : "-") + path);
  }
  ThumbQueue* thumbs() override { return thumbq; }
  plat::Clock& clock() override { return use_system_clock ? plat::system_clock() : fake_clock; }
  plat::WorkerPool& workers() override { return pool; }
  void request_index(const std::string& drive_id,
                     const std::optional<std::vector<std::string>>& folders) override {
    std::lock_guard g(m);
    index_requests.emplace_back(drive_id, folders);
  }
  bool copying() const override {
    std::lock_guard g(m);
    return busy;
  }

  std::string thumb_path(const std::string& key) const override {
    return thumbs_root.empty() ? "" : thumbs_root + "/" + key.substr(0, 2) + "/" + key + ".jpg";
  }

  void add_volume(const std::string& id, const std::string& mount, const std::string& kind,
                  std::optional<std::string> label = std::nullopt) {
    Volume v;
    v.id = id;
    v.kind = kind;
    v.mount_point = plat::real(mount);
    v.volume_name = plat::base_name(mount);
    v.label = label;
    std::lock_guard g(m);
    snap.volumes.push_back(v);
  }

  mutable std::mutex m;  // guards the fields below that tests change while a module runs
  VolumeSnapshot snap;
  std::string mid = "machine-1", mname = "Studio Mac", op = "anna";
  std::vector<std::string> ignores;
  std::vector<std::pair<std::string, std::optional<std::vector<std::string>>>> index_requests;
  bool busy = false;
  ThumbQueue* thumbq = nullptr;
  std::string thumbs_root;  // "" keeps no thumbnails

  plat::FakeClock fake_clock;
  bool use_system_clock = false;
  plat::WorkerPool pool;
};

}  // namespace orvid::testing
