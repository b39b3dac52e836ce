/*
 * Checks how version numbers are compared, when the version document is read again and which
 * download link is offered, all without a network. A Server hands its fetch function to an
 * UpdateCheck and counts the reads, while a FakeClock moves time past the six-hour and half-hour
 * limits. ScopedOs has to be in place before a check, since the link depends on the system. The
 * last tests put FakeTools scripts in the place of system commands and read back the arguments
 * they were given.
 */
#include "orvid/updates.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <stdexcept>

#include "orvid/config.h"
#include "orvid/plat.h"
#include "orvid/plat_clock.h"
#include "tests/testlib.h"

namespace orvid::updates {
namespace {

using namespace std::chrono_literals;
using plat::Os;
using plat::ScopedOs;

TEST(VersionNumbers, ReadAndCompared) {
  struct Case {
    const char* text;
    std::array<long long, 3> want;
  };
  // Each of the first three dotted parts is reduced to its digits, and missing parts are 0. So
  // "0-rc2" gives 02, which is 2, and "1b2" gives 12. A fourth part is dropped.
  for (const Case& c : {Case{"3.5.0", {3, 5, 0}}, Case{" v3.6 ", {3, 6, 0}}, Case{"V3", {3, 0, 0}},
                        Case{"3.5.0.1", {3, 5, 0}}, Case{"3.6.0-rc2", {3, 6, 2}}, Case{"", {0, 0, 0}},
                        Case{"x.y", {0, 0, 0}}, Case{"vv4.1b2", {4, 12, 0}}})
    EXPECT_EQ(_vtuple(c.text), c.want) << c.text;

  // Parts compare as numbers: 10 is above 9, where a comparison of text would say the opposite.
  EXPECT_TRUE(newer("3.10.0", "3.9.9"));
  // The fourth part does not count, so these two are equal.
  EXPECT_FALSE(newer("3.5.0.1", "3.5.0"));
  EXPECT_FALSE(newer("3.5.0", "3.5.0"));
  EXPECT_TRUE(newer("v3.6", "3.5.9"));
}

// A version document served by a counting fake reader.
struct Server {
  // Atomic because a read may run on a thread other than the one that looks at the count.
  std::atomic<int> reads{0};
  std::string body;
  bool fail = false;
  // The function holds a pointer to this Server, so the Server has to outlive the UpdateCheck. It
  // also means body and fail can be changed between checks.
  Fetch fetch() {
    return [this] {
      // Counted before the failure is thrown, so failed reads show up too.
      ++reads;
      if (fail) throw std::runtime_error("connection refused");
      return body;
    };
  }
};

json doc(const std::string& version, const std::string& windows = std::string(SITE) + "Plenvik.exe") {
  return json{{"version", version}, {"notes", "Faster offloads"}, {"windows", windows}};
}

TEST(UpdateCheck, ReadsAtMostEverySixHoursAndForceAlwaysReads) {
  ScopedOs os(Os::windows);
  plat::FakeClock clock;
  Server server;
  server.body = doc("9.0.0").dump();
  UpdateCheck updates(server.fetch(), clock);

  json r = updates.check();
  EXPECT_EQ(r, (json{{"current", config::APP_VERSION},
                     {"latest", "9.0.0"},
                     {"available", true},
                     {"url", std::string(SITE) + "Plenvik.exe"},
                     {"notes", "Faster offloads"}}));
  // One second short of the limit, the answer still comes from the first read.
  clock.advance(CHECK_EVERY - 1s);
  updates.check();
  EXPECT_EQ(server.reads, 1);
  updates.check(true);
  EXPECT_EQ(server.reads, 2);
  // A full interval after the forced read, an ordinary check reads again.
  clock.advance(CHECK_EVERY);
  updates.check();
  EXPECT_EQ(server.reads, 3);
}

TEST(UpdateCheck, AFailedReadKeepsTheLastDocumentAndRetriesAfterHalfAnHour) {
  ScopedOs os(Os::windows);
  plat::FakeClock clock;
  Server server;
  server.body = doc("9.0.0").dump();
  UpdateCheck updates(server.fetch(), clock);
  updates.check();

  // Text that is no JSON, an array, an object without a version and an empty version are all
  // failed reads. The checks are forced because the clock stands still.
  for (const std::string& bad : {std::string("not json"), std::string("[1]"), json{{"notes", "x"}}.dump(),
                                doc("").dump()}) {
    server.body = bad;
    const json r = updates.check(true);
    EXPECT_EQ(r["latest"], "9.0.0") << bad;  // still the last good document
    EXPECT_EQ(r["available"], true) << bad;
  }
  // The last bad document started the half-hour wait. One second before its end nothing is read;
  // at its end the next check reads, and that read counts although it throws.
  const int reads = server.reads;
  clock.advance(RETRY_AFTER - 1s);
  updates.check();
  EXPECT_EQ(server.reads, reads);
  clock.advance(1s);
  server.fail = true;
  updates.check();
  EXPECT_EQ(server.reads, reads + 1);
}

TEST(UpdateCheck, NothingEverReadGivesAnEmptyAnswer) {
  plat::FakeClock clock;
  Server server;
  server.fail = true;
  UpdateCheck updates(server.fetch(), clock);
  // The failure does not reach the caller. The unknown version and link are null, while notes is
  // an empty string.
  EXPECT_EQ(updates.check(), (json{{"current", config::APP_VERSION},
                                   {"latest", nullptr},
                                   {"available", false},
                                   {"url", nullptr},
                                   {"notes", ""}}));
}

TEST(UpdateCheck, LinksOnlyFromTheSiteAndOnlyForThisComputer) {
  plat::FakeClock clock;
  Server server;
  UpdateCheck updates(server.fetch(), clock);
  struct Case {
    Os os;
    json document;
    bool available;
    json url;
  };
  // The second case drops the last character of the site's address and goes on with another host
  // name, so matching the start of the name is not enough. The third offers the running version:
  // its link is kept, but nothing is available.
  const std::string site = SITE;
  const Case cases[] = {
      {Os::windows, doc("9.0.0", "https://evil.example/Plenvik.exe"), false, nullptr},
      {Os::windows, doc("9.0.0", site.substr(0, site.size() - 1) + ".evil.example/x.exe"), false, nullptr},
      {Os::windows, doc(config::APP_VERSION), false, site + "Plenvik.exe"},
      {Os::other, doc("9.0.0"), false, nullptr},  // no download for Linux
  };
  for (const Case& c : cases) {
    // Set anew for each case, before the check that picks the link.
    ScopedOs os(c.os);
    server.body = c.document.dump();
    const json r = updates.check(true);
    EXPECT_EQ(r["available"], c.available) << c.document;
    EXPECT_EQ(r["url"], c.url) << c.document;
  }
}

TEST(UpdateCheck, NotesCutToFourHundredCharacters) {
  ScopedOs os(Os::windows);
  plat::FakeClock clock;
  Server server;
  json d = doc("9.0.0");
  std::string notes;
  // 500 characters make 1000 bytes. Cut to 400 characters, 800 bytes remain; a cut at 400 bytes
  // would leave just 200 characters.
  for (int i = 0; i < 500; ++i) notes += "é";  // two bytes each
  d["notes"] = notes;
  server.body = d.dump();
  UpdateCheck updates(server.fetch(), clock);
  const std::string got = updates.check()["notes"];
  EXPECT_EQ(got, notes.substr(0, 800));
}

TEST(UpdateCheck, ASecondCallerWaitsForTheReadInProgressAndUsesIt) {
  ScopedOs os(Os::windows);
  plat::FakeClock clock;
  std::promise<void> entered, release;
  auto released = release.get_future().share();
  std::atomic<int> reads{0};
  UpdateCheck updates(
      [&] {
        // Only the first read blocks. A second one would return at once and show up in the count
        // instead of hanging the test.
        if (++reads == 1) {
          entered.set_value();
          released.wait();  // a server that takes its time
        }
        return doc("9.0.0").dump();
      },
      clock);
  auto first = std::async(std::launch::async, [&] { return updates.check(); });
  // The second caller starts once the first is known to be inside its read.
  entered.get_future().wait();
  auto second = std::async(std::launch::async, [&] { return updates.check(); });
  EXPECT_EQ(second.wait_for(50ms), std::future_status::timeout);  // held behind the first read
  release.set_value();
  EXPECT_EQ(first.get()["latest"], "9.0.0");
  EXPECT_EQ(second.get()["latest"], "9.0.0");
  EXPECT_EQ(reads, 1);
}

TEST(AppleSilicon, AskedOfSysctlOnMacsOnly) {
  testing::FakeTools tools;
  // The fake adds its arguments to a file beside itself and prints 1, the answer of an Apple
  // silicon Mac.
  tools.add("sysctl", "printf '%s\\n' \"$*\" >> \"$0.args\"; echo 1");
  {
    ScopedOs os(Os::other);
    EXPECT_FALSE(_is_apple_silicon());
  }
  ScopedOs os(Os::mac);
  EXPECT_TRUE(_is_apple_silicon());
  // A single line after two calls shows that the call made under the other system never ran
  // sysctl.
  EXPECT_EQ(testing::read_file(tools.dir() / "sysctl.args"), "-n hw.optional.arm64\n");
  const std::string site = SITE;
  // Apple silicon gets no link from a document with only an Intel download, and takes its own when
  // both are there.
  EXPECT_EQ(_download_for(json{{"mac_intel", site + "intel.dmg"}}), std::nullopt);
  EXPECT_EQ(_download_for(json{{"mac_arm", site + "arm.dmg"}, {"mac_intel", site + "intel.dmg"}}),
            site + "arm.dmg");

  tools.add("sysctl", "echo 0");
  EXPECT_EQ(_download_for(json{{"mac_arm", site + "arm.dmg"}}), site + "arm.dmg");  // Intel falls back
  EXPECT_EQ(_download_for(json{{"mac_arm", site + "arm.dmg"}, {"mac_intel", site + "intel.dmg"}}),
            site + "intel.dmg");
  // A sysctl that fails counts as no Apple silicon.
  tools.add("sysctl", "exit 1");
  EXPECT_FALSE(_is_apple_silicon());
}

TEST(OpenDownload, RefusesLinksOffTheSite) {
  testing::FakeTools tools;
  tools.add("xdg-open", "echo \"$@\" >> \"$0.args\"");
  ScopedOs os(Os::other);
  EXPECT_FALSE(UpdateCheck::open_download(""));
  EXPECT_FALSE(UpdateCheck::open_download("https://evil.example/x"));
  EXPECT_TRUE(UpdateCheck::open_download(std::string(SITE) + "download"));
  // Started without waiting: the fake writes its arguments when it gets to it
  // (the file appears before its line does).
  const auto args = tools.dir() / "xdg-open.args";
  const auto written = [&] { return std::filesystem::exists(args) && testing::read_file(args).ends_with('\n'); };
  // Waits at most 2000 times 10 ms, or 20 seconds, for a complete line.
  for (int i = 0; i < 2000 && !written(); ++i) std::this_thread::sleep_for(10ms);
  // Just one line: neither refused link had reached xdg-open.
  EXPECT_EQ(testing::read_file(args), std::string(SITE) + "download\n");
}

}  // namespace
}  // namespace orvid::updates
