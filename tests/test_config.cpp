/*
 * Checks how settings travel between the JSON file on disk and the values callers read, and how
 * the machine and its operator are identified. Most cases write a config file into a temporary
 * folder, load it and compare either the merged map or the exact text, since load() combines
 * stored values with the defaults and save() writes the whole map back. Settings puts typed
 * readers on such a map and writes each change through to disk. The identity cases swap system
 * tools for small shell scripts and pick the platform with ScopedOs, so both must be in place
 * before the identity is read.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <thread>

#include "orvid/config.h"
#include "tests/testlib.h"

namespace orvid::config {
namespace {

namespace fs = std::filesystem;
using orvid::testing::EnvVar;
using orvid::testing::FakeTools;
using orvid::testing::read_file;
using orvid::testing::TempDir;
using orvid::testing::write_file;

const std::string kShipped = "https://studio.example.net";

// Neither "nested" nor "data" exists yet, so the first load has to create the whole path as well
// as the file.
TEST(Load, FirstRunWritesTheDefaultsInOrder) {
  TempDir tmp;
  const std::string dir = (tmp / "nested" / "data").string();
  const SettingsMap cfg = load(dir, kShipped);
  EXPECT_EQ(cfg, defaults_for(kShipped));
  const std::string text = read_file(config_path(dir));
  EXPECT_EQ(text, to_file_text(defaults_for(kShipped)));
  // The exact shape of the file, checked on its first lines and its end.
  EXPECT_EQ(text.substr(0, 72),
            "{\n  \"cloud_url\": \"https://studio.example.net\",\n  \"cloud_token\": \"\",\n  \"c");
  // An empty list stays on one line, while a filled one puts each entry on its own line, two
  // spaces deeper. The file ends at the closing brace with no newline.
  EXPECT_NE(text.find("\n  \"internal_paths\": [],\n"), std::string::npos);
  EXPECT_NE(text.find("\n  \"ignore_prefixes\": [\n    \"._\"\n  ],\n"), std::string::npos);
  EXPECT_TRUE(text.ends_with(",\n  \"reindex_hours\": 24\n}")) << text.substr(text.size() - 30);
  std::vector<std::string> keys;
  for (const auto& [k, v] : cfg.items()) keys.push_back(k);
  EXPECT_EQ(keys.front(), "cloud_url");
  EXPECT_EQ(keys.back(), "reindex_hours");
  // These totals pin the shipped defaults. Adding an entry to a default list changes them, and
  // also the merged sizes expected further down, such as 17 for ignore_dirs (16 plus one).
  EXPECT_EQ(keys.size(), 22u);
  EXPECT_EQ(cfg["ignore_names"].size(), 13u);
  EXPECT_EQ(cfg["ignore_dirs"].size(), 16u);
  EXPECT_EQ(cfg["ignore_volumes"].size(), 11u);
}

TEST(Load, StoredValuesWinAndUnknownKeysFollowTheDefaults) {
  TempDir tmp;
  write_file(config_path(tmp.str()),
             R"({"zeta_extra": {"a": [1, 2]}, "port": 9000, "ignore_names": ["Ünïcode", ".DS_Store"],
                 "ignore_dirs": ["Proxies"], "ignore_prefixes": null, "alpha_extra": "é"})");
  const SettingsMap cfg = load(tmp.str(), kShipped);
  EXPECT_EQ(cfg["port"], 9000);
  // Lists are merged, not replaced: the new name goes after the defaults, and the stored
  // ".DS_Store" adds no second entry, so 13 names become 14.
  SettingsMap want_names = defaults_for(kShipped)["ignore_names"];
  want_names.push_back("Ünïcode");
  EXPECT_EQ(cfg["ignore_names"], want_names);
  EXPECT_EQ(cfg["ignore_dirs"].back(), "Proxies");
  EXPECT_EQ(cfg["ignore_dirs"].size(), 17u);
  // A stored null counts as no value for a list, so the defaults stand.
  EXPECT_EQ(cfg["ignore_prefixes"], SettingsMap({"._"}));

  // Loading never rewrites an existing file.
  const std::string before = read_file(config_path(tmp.str()));
  (void)load(tmp.str(), kShipped);
  EXPECT_EQ(read_file(config_path(tmp.str())), before);

  save(cfg, tmp.str());
  const std::string text = read_file(config_path(tmp.str()));
  EXPECT_LT(text.find("\"reindex_hours\""), text.find("\"zeta_extra\""));
  EXPECT_LT(text.find("\"zeta_extra\""), text.find("\"alpha_extra\""));  // in the order read
  EXPECT_NE(text.find("\"\\u00dcn\\u00efcode\""), std::string::npos);     // ASCII escapes
  EXPECT_NE(text.find("\"zeta_extra\": {\n    \"a\": [\n      1,\n      2\n    ]\n  },"), std::string::npos);
  // Merging must be repeatable: loading a file that already holds the merged lists may not make
  // them grow.
  EXPECT_EQ(load(tmp.str(), kShipped), cfg);
}

// A user's file can add to the ignore lists but not take defaults away. One stored volume gives 11
// defaults plus "Scratch", at index 11, and a stored empty list still yields both default
// suffixes.
TEST(Load, DefaultEntriesComeBackWhenDeleted) {
  TempDir tmp;
  write_file(config_path(tmp.str()), R"({"ignore_volumes": ["Scratch"], "ignore_dir_suffixes": []})");
  const SettingsMap cfg = load(tmp.str(), kShipped);
  EXPECT_EQ(cfg["ignore_volumes"].size(), 12u);
  EXPECT_EQ(cfg["ignore_volumes"][0], "Macintosh HD");
  EXPECT_EQ(cfg["ignore_volumes"][11], "Scratch");
  EXPECT_EQ(cfg["ignore_dir_suffixes"], SettingsMap({".lrdata", ".fcpcache"}));
}

// Only a JSON object is accepted. The array and the quoted string parse without error, yet are
// treated like malformed or empty text. Leaving the file alone means a typing slip does not cost
// the user their settings.
TEST(Load, BrokenFileGivesDefaultsAndStaysUntouched) {
  for (const std::string broken : {"{not json", "[1, 2]", "", "\"text\""}) {
    TempDir tmp;
    write_file(config_path(tmp.str()), broken);
    EXPECT_EQ(load(tmp.str(), kShipped), defaults_for(kShipped)) << broken;
    EXPECT_EQ(read_file(config_path(tmp.str())), broken);
  }
}

// Trailing slashes do not matter when the stored address is compared with the legacy one. Without
// a shipped address there is nothing to move to, so the legacy one stays, and any other stored
// address is kept.
TEST(Load, LegacyServiceAddressMovesToTheShippedOne) {
  struct Case {
    std::string stored;
    std::string shipped;
    std::string want;
  };
  const std::string legacy = LEGACY_CLOUD_URL;
  const Case cases[] = {
      {legacy, kShipped, kShipped},
      {legacy + "/", kShipped, kShipped},
      {legacy + "//", kShipped, kShipped},
      {legacy, "", legacy},
      {"https://other.example", kShipped, "https://other.example"},
  };
  for (const auto& c : cases) {
    TempDir tmp;
    write_file(config_path(tmp.str()), SettingsMap{{"cloud_url", c.stored}}.dump());
    EXPECT_EQ(load(tmp.str(), c.shipped)["cloud_url"], c.want) << c.stored << " / " << c.shipped;
  }
}

// An empty variable counts as unset and lets the file decide, but one holding only spaces counts
// as set and trims to nothing. Both sources lose surrounding white space and trailing slashes, and
// a file line starting with # gives no address.
TEST(ServiceUrl, EnvironmentThenShippedFile) {
  TempDir pkg;
  struct Case {
    std::optional<std::string> env;
    std::optional<std::string> file;
    std::string want;
  };
  const Case cases[] = {
      {"  https://a.example//  ", "https://file.example", "https://a.example"},
      {"   ", "https://file.example", ""},  // white space alone: no address, file not read
      {"", "https://file.example/\n", "https://file.example"},
      {std::nullopt, "\n  https://file.example//\n", "https://file.example"},
      {std::nullopt, "# https://commented.example", ""},
      {std::nullopt, "   \n", ""},
      {std::nullopt, std::nullopt, ""},
  };
  for (const auto& c : cases) {
    EnvVar env("ORVID_CLOUD", c.env);
    // All cases share one folder, so a file left by the previous case would answer for those that
    // expect none.
    fs::remove(pkg / "service.txt");
    if (c.file) write_file(pkg / "service.txt", *c.file);
    EXPECT_EQ(_service_url(pkg.str()), c.want) << c.env.value_or("<unset>") << " | " << c.file.value_or("<none>");
  }
}

// On the Mac ORVID_HOME is ignored. Elsewhere it wins when it is not empty; Windows then tries
// LOCALAPPDATA and finally a path under the home folder.
TEST(DataDir, PerSystemRules) {
  using plat::Os;
  struct Case {
    Os os;
    std::map<std::string, std::string> env;
    std::string want;
  };
  const Case cases[] = {
      {Os::mac, {{"ORVID_HOME", "/custom"}}, "/home/u/Library/Application Support/Fenlark"},
      {Os::windows, {{"ORVID_HOME", ""}, {"LOCALAPPDATA", "C:/Users/u/AppData/Local"}},
       "C:/Users/u/AppData/Local/Plenvik"},
      {Os::windows, {}, "/home/u/AppData/Local/Plenvik"},
      {Os::windows, {{"ORVID_HOME", "D:/Data"}}, "D:/Data"},
      {Os::other, {{"ORVID_HOME", "/srv/orvid"}}, "/srv/orvid"},
      {Os::other, {}, "/home/u/.orvid"},
      {Os::other, {{"ORVID_HOME", ""}}, "/home/u/.orvid"},
  };
  for (const auto& c : cases) {
    // Reads the case's own map, so the real environment cannot leak in. A missing name gives an
    // empty string, which makes unset and empty the same to the rule under test.
    auto getenv = [&](const char* n) {
      auto it = c.env.find(n);
      return it == c.env.end() ? std::string() : it->second;
    };
    EXPECT_EQ(data_dir_for(c.os, getenv, "/home/u"), c.want);
  }
}

TEST(Save, AtomicPrivateAndSerialised) {
  TempDir tmp;
  SettingsMap cfg = defaults_for("");
  save(cfg, tmp.str());
  EXPECT_EQ(fs::status(config_path(tmp.str())).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_FALSE(fs::exists(tmp / "config.tmp"));

  // Many threads saving at once: the file is always one whole, valid map.
  Settings shared(cfg, tmp.str());
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&shared, t] {
      // Each thread writes its own key, so a lost update would show as a missing key or a value
      // below 24, the last i of 25 rounds.
      for (int i = 0; i < 25; ++i) shared.set("writer_" + std::to_string(t), i);
    });
  for (auto& th : threads) th.join();
  const SettingsMap on_disk = SettingsMap::parse(read_file(config_path(tmp.str())));
  // Equality with the snapshot also shows that the last file written carried the newest map, not
  // an older one saved late.
  EXPECT_EQ(on_disk, shared.snapshot());
  for (int t = 0; t < 4; ++t) EXPECT_EQ(on_disk["writer_" + std::to_string(t)], 24);
  EXPECT_FALSE(fs::exists(tmp / "config.tmp"));
}

TEST(Save, FailureLeavesThePreviousFile) {
  TempDir tmp;
  save(defaults_for(""), tmp.str());
  const std::string before = read_file(config_path(tmp.str()));
  // A folder where the temporary file should go makes the write fail.
  fs::create_directory(tmp / "config.tmp");
  SettingsMap changed = defaults_for("");
  changed["port"] = 1;
  EXPECT_THROW(save(changed, tmp.str()), std::runtime_error);
  EXPECT_EQ(read_file(config_path(tmp.str())), before);
  // A data folder that cannot be created.
  write_file(tmp / "file", "x");
  // The path runs through a regular file, so no folder can be made below it.
  EXPECT_THROW(save(changed, (tmp / "file" / "sub").string()), std::runtime_error);
}

TEST(SettingsMapAccess, TypedReadersAndSnapshots) {
  TempDir tmp;
  Settings s(defaults_for(""), tmp.str());
  EXPECT_EQ(s.integer("port", 0), 8770);
  EXPECT_EQ(s.integer("missing", 7), 7);
  EXPECT_TRUE(s.flag("verify_copies", false));
  EXPECT_EQ(s.text("volumes_root"), "/Volumes");
  EXPECT_EQ(s.strings("card_types"), (std::vector<std::string>{"CV", "CP", "TV", "TP"}));
  EXPECT_TRUE(s.get("nope").is_null());
  s.update([](SettingsMap& m) {
    m["internal_paths"] = {"/a", 3, "/b"};
  });
  // The typed reader skips the number, but the map and the file keep it, as the reload below
  // shows.
  EXPECT_EQ(s.strings("internal_paths"), (std::vector<std::string>{"/a", "/b"}));
  EXPECT_EQ(load(tmp.str(), "")["internal_paths"], SettingsMap({"/a", 3, "/b"}));
}

class Identity : public ::testing::Test {
 protected:
  FakeTools tools;
};

TEST_F(Identity, MacReadsIoregAndScutil) {
  plat::ScopedOs mac(plat::Os::mac);
  // The serial number stands before the UUID, so the reader has to pick by key and not take the
  // first quoted value.
  tools.add("ioreg",
            "cat <<'EOF'\n+-o J314sAP  <class IOPlatformExpertDevice>\n  {\n"
            "    \"IOPlatformSerialNumber\" = \"C02XYZ\"\n"
            "    \"IOPlatformUUID\" = \"6F1C2A3B-1111-2222-3333-444455556666\"\n  }\nEOF");
  tools.add("scutil", "echo '  Studio iMac  '");
  EXPECT_EQ(machine_id(), "6F1C2A3B-1111-2222-3333-444455556666");
  EXPECT_EQ(machine_name(), "Studio iMac");
}

TEST_F(Identity, FallsBackToTheHostName) {
  plat::ScopedOs mac(plat::Os::mac);
  tools.add("ioreg", "echo 'no uuid here'");
  tools.add("scutil", "exit 1");
  const std::string id = machine_id();
  // 32 hex digits and four hyphens make 36 characters. Index 14 opens the third group (8 + 1 + 4 +
  // 1), where a UUID keeps its version digit.
  EXPECT_EQ(id.size(), 36u);
  EXPECT_EQ(id[14], '5');  // version 5
  EXPECT_EQ(id, machine_id());  // stable while the host name stays
  EXPECT_EQ(machine_name(), host_name());
  // This override takes effect while the Mac one is still in scope. The id stays equal because
  // both paths now derive it from the host name.
  plat::ScopedOs other(plat::Os::other);
  EXPECT_EQ(machine_id(), id);
}

TEST(Uuid5, MatchesTheRfcConstruction) {
  // A fixed known value guards the hashing itself: a change in namespace or byte order would give
  // every machine that relies on its host name a new id.
  EXPECT_EQ(uuid5_dns("python.org"), "886313e1-3b8a-5372-9b90-0c9aee199e5d");
  plat::ScopedOs other(plat::Os::other);
  EXPECT_EQ(machine_id(), uuid5_dns(host_name()));  // neither Mac nor Windows: no tool, no registry
}

// The script would print a usable name after 20 seconds. Returning the host name in under 10 shows
// that the wait is bounded and the late output is not used.
TEST_F(Identity, SlowToolsAreCutOff) {
  plat::ScopedOs mac(plat::Os::mac);
  tools.add("scutil", "sleep 20; echo Late");
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(machine_name(), host_name());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
}

TEST(Operator, FromTheEnvironment) {
  EnvVar logname("LOGNAME", "studio-ana");
  EXPECT_EQ(operator_name(), "studio-ana");
}

}  // namespace
}  // namespace orvid::config
