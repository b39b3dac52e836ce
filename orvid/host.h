#pragma once
// What the agent's collaborators (copy engine, watcher, thumbnails, sync) see
// of the agent. The agent implements it; tests give a fake.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "orvid/records.h"

namespace orvid::plat {
class Clock;
class WorkerPool;
}  // namespace orvid::plat

namespace orvid {

struct VolumeSnapshot {
  std::vector<Volume> volumes;  // mounted drives, cards included; not the computer's own disk
  Volume internal;              // the computer's own disk
};

// A thumbnail service as the copy engine and the watcher use it.
class ThumbQueue {
 public:
  virtual ~ThumbQueue() = default;
  // Queues a thumbnail of the file; lower priority numbers go first.
  virtual void queue_file(const std::string& path, const std::string& name, std::int64_t size,
                          int priority) = 0;
};

class AgentHost {
 public:
  virtual ~AgentHost() = default;
  // A consistent copy of the mounted drives and the computer's own disk.
  virtual VolumeSnapshot volumes_snapshot() const = 0;
  virtual const std::string& machine_id() const = 0;
  virtual const std::string& machine_name() const = 0;
  virtual const std::string& operator_name() const = 0;
  // Adds (on) or removes (off) a folder whose changes the watcher must not report.
  virtual void watcher_ignore(const std::string& path, bool on) = 0;
  // The thumbnail service, or nullptr while the agent has none.
  virtual ThumbQueue* thumbs() = 0;

  // The clock every rule that counts time asks, and every loop waits on.
  virtual plat::Clock& clock() = 0;
  // The shared pool for CPU-heavy background work.
  virtual plat::WorkerPool& workers() = 0;
  // Queues an index pass of the drive: the whole drive, or only `folders`
  // (absolute paths on it) when given. Any thread.
  virtual void request_index(const std::string& drive_id,
                             const std::optional<std::vector<std::string>>& folders = std::nullopt) = 0;
  // True while a copy job or a detected copy is running.
  virtual bool copying() const = 0;
  // Where the thumbnail named `key` is kept (it may not exist); "" when the
  // agent keeps no thumbnails.
  virtual std::string thumb_path(const std::string& key) const = 0;
};

}  // namespace orvid
