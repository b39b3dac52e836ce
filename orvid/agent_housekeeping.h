#pragma once
// The drive-record housekeeping of the agent: what earlier runs and older
// versions left behind (files inside cache folders, duplicate drive entries,
// copy jobs still marked running with their temporary files, disk images
// listed as drives), the cloud-target check, the one cloud clean-up after
// start, and seeding a drive's file list from the cloud before its first index
// here. Nothing here touches a file on a drive except the temporary files of
// copy jobs that were cut off.
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "orvid/parts.h"
#include "orvid/records.h"

namespace orvid::agent {

class Agent;

// What the housekeeping needs from the cloud client. Called on the startup,
// settings, "dedupe", "indexer" and request threads.
class HousekeepingCloud {
 public:
  virtual ~HousekeepingCloud() = default;
  // True when both a cloud address and a sign-in token are set.
  virtual bool enabled() const = 0;
  // Marks every present folder of every non-card drive for sending and
  // queues every non-card drive's record.
  virtual void mark_everything_dirty() = 0;
  // Calls `page` with each page of the drive's folder-listing rows held by
  // the cloud (objects with path, part, listing), in order.
  virtual void pull_drive_files(const std::string& drive_id, const std::function<void(const json& rows)>& page) = 0;
  // One request to the cloud service; the answer's JSON. Throws on failure,
  // with the status in the text ("404 ...") when the service answered one.
  virtual json request(const std::string& method, const std::string& path, const json& body) = 0;
};

// The housekeeping's view of the agent's cloud part: every call goes straight
// through, so tests can script the cloud without a sync loop.
class PartCloud final : public HousekeepingCloud {
 public:
  explicit PartCloud(CloudPart& cloud) : cloud_(cloud) {}
  bool enabled() const override { return cloud_.enabled(); }
  void mark_everything_dirty() override { cloud_.mark_everything_dirty(); }
  void pull_drive_files(const std::string& drive_id, const std::function<void(const json& rows)>& page) override {
    cloud_.pull_drive_files(drive_id, page);
  }
  json request(const std::string& method, const std::string& path, const json& body) override {
    return cloud_.request(method, path, body);
  }

 private:
  CloudPart& cloud_;
};

// The message of a copy job closed at start because the agent stopped under it.
std::string interrupted_job_message();

class Housekeeping final : public HousekeepingPart {
 public:
  explicit Housekeeping(Agent& agent);

  void purge_skipped() override;
  int remove_duplicate_drives() override;
  void check_cloud_target() override;
  void finish_interrupted_jobs() override;
  void cloud_dedupe() override;
  void seed_from_cloud(const std::string& drive_id) override;
  void forget_disk_images(const std::vector<std::string>& mount_points) override;
  void drive_mounted(const Volume& drive) override;

 private:
  // Records where a cut-off job may have left temporary files.
  void note_leftovers(const JobRecord& job, const Volume& internal);
  // Removes the job temporaries noted for the drive, now mounted.
  void tidy_leftovers(const Volume& drive);
  int seed_page(const std::string& drive_id, const json& rows);

  Agent& agent_;
  // Disk-image mount points already dealt with; the "volumes" thread only.
  std::set<std::string> images_seen_;
};

}  // namespace orvid::agent
