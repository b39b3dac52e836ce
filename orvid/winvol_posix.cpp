// Systems without drive letters: the listing finds none.
#include "orvid/winvol.h"

namespace orvid::winvol {

namespace {

class NoDriveLetters final : public Api {
 public:
  // Nothing is stored: the answer is the argument itself, not an earlier mode as SetErrorMode
  // gives.
  unsigned set_error_mode(unsigned mode) override { return mode; }
  // No bit set means no letter in use, so a walk over the mask has no root to pass to the other
  // methods.
  std::uint32_t logical_drives() override { return 0; }
  unsigned drive_type(const std::string&) override { return 0; }
  // The same answer the Windows class gives when its call fails.
  std::optional<RawVolume> volume_information(const std::string&) override { return std::nullopt; }
  std::optional<std::string> storage_query(const std::string&) override { return std::nullopt; }
  drives::native::Sizes sizes(const std::string&) override { return {}; }
  bool can_write(const std::string&) override { return false; }
  std::optional<json> read_marker(const std::string&) override { return std::nullopt; }
  bool write_marker(const std::string&, const json&) override { return false; }
  bool looks_like_card(const std::string&, std::optional<std::int64_t>) override { return false; }
};

}  // namespace

Api& system_api() {
  // Built on the first call; later calls get the same object.
  static NoDriveLetters api;
  return api;
}

}  // namespace orvid::winvol
