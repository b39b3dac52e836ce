// The real drive-letter calls under Wine, against drive letters that
// scripts/test-windows.sh maps to folders (ORVID_WINE_DRIVES="Q=Z:/path;...").
// Q: has a name and a serial, R: is shown as a CD drive, S: has no name.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>

#include "orvid/winvol.h"
#include "tests/testlib.h"

namespace orvid::winvol {
namespace {

// Splits on semicolons, then on the first equals sign of each item: "Q=Z:/a;S=Z:/b" gives Q to
// Z:/a and S to Z:/b. Items without an equals sign are dropped and a repeated letter keeps its
// last folder. An unset variable gives an empty map, which makes the fixture skip.
std::map<std::string, std::string> mapped_drives() {
  std::map<std::string, std::string> out;
  const char* env = std::getenv("ORVID_WINE_DRIVES");
  std::string s = env ? env : "";
  for (std::size_t at = 0; at < s.size();) {
    std::size_t end = s.find(';', at);
    if (end == std::string::npos) end = s.size();
    const std::string item = s.substr(at, end - at);
    if (auto eq = item.find('='); eq != std::string::npos) out[item.substr(0, eq)] = item.substr(eq + 1);
    // For the last item `end` is s.size(), so this lands one past it and ends the loop.
    at = end + 1;
  }
  return out;
}

class WineDrives : public ::testing::Test {
 protected:
  void SetUp() override {
    folders = mapped_drives();
    // A skip raised in SetUp keeps the test body from running, so the tests can index `folders`
    // without checking it.
    if (folders.size() != 3) GTEST_SKIP() << "run by scripts/test-windows.sh, which maps the drive letters";
  }
  std::map<std::string, std::string> folders;
};

TEST_F(WineDrives, ListsTheMappedLetters) {
  const auto drives = list_drives();
  std::map<std::string, DriveLetter> by_letter;
  for (const auto& d : drives) by_letter[d.letter] = d;
  ASSERT_TRUE(by_letter.contains("Q"));
  EXPECT_EQ(by_letter["Q"].root, "Q:/");
  EXPECT_EQ(by_letter["Q"].name, "STUDIO 01");
  EXPECT_EQ(by_letter["Q"].serial, "1A2B3C4D");
  EXPECT_FALSE(by_letter["Q"].fs.empty());
  EXPECT_FALSE(by_letter.contains("R")) << "a CD drive is never listed";
  ASSERT_TRUE(by_letter.contains("S"));
  EXPECT_EQ(by_letter["S"].serial, "0000ABCD");
  EXPECT_FALSE(by_letter.contains(system_letter()));
}

TEST_F(WineDrives, VolumesGetIdsAndMarkers) {
  config::SettingsMap cfg = config::defaults_for("");
  std::vector<std::string> skipped;
  const auto vols = _windows_volumes(cfg, nullptr, &skipped);
  // These point into `vols`, which must stay alive and unchanged while they are used.
  const Volume* q = nullptr;
  const Volume* s = nullptr;
  for (const auto& v : vols) {
    if (v.mount_point == "Q:/") q = &v;
    if (v.mount_point == "S:/") s = &v;
  }
  ASSERT_TRUE(q && s);
  EXPECT_EQ(q->volume_name, "STUDIO 01");
  ASSERT_TRUE(q->volume_uuid);
  EXPECT_TRUE(q->volume_uuid->starts_with("WIN-1A2B3C4D-"));
  EXPECT_TRUE(q->id.starts_with("drv-"));
  // The four characters of "drv-" and 18 more.
  EXPECT_EQ(q->id.size(), 22u);
  EXPECT_GT(q->total_bytes.value_or(0), 0);
  EXPECT_EQ(s->volume_name, "Local Disk (S:)");
  // The marker went to the folder behind the letter.
  const auto marker = drives::_read_marker(folders["Q"]);
  ASSERT_TRUE(marker);
  EXPECT_EQ(marker->at("id"), q->id);
  EXPECT_TRUE(skipped.empty());
}

TEST(MachineGuid, ReadsTheRegistry) {
  const std::string guid = machine_guid();
  // 32 hex digits and four hyphens, the first after eight digits. Surrounding braces would make it
  // 38.
  EXPECT_EQ(guid.size(), 36u) << guid;
  EXPECT_EQ(guid[8], '-');
}

}  // namespace
}  // namespace orvid::winvol
