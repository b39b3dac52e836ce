#pragma once
// The volume source of test agents on every system: the folders under the
// "volumes_root" setting. Windows' own source lists drive letters, and under
// Wine its Z: is the whole Linux disk.
#include <memory>

#include "orvid/drives.h"
#include "orvid/plat_clock.h"

namespace orvid::testing {

inline std::unique_ptr<drives::VolumeSource> folder_volumes(plat::Clock& clock) {
  return std::make_unique<drives::FolderVolumes>(clock);
}

}  // namespace orvid::testing
