// The version document read over HTTPS from a local server, through the real
// reader: what counts as a good read, what is kept after a bad one, and a
// server that never answers.
#include <gtest/gtest.h>

#include <future>

#include "orvid/config.h"
#include "orvid/plat.h"
#include "orvid/plat_clock.h"
#include "orvid/updates.h"
#include "tests/fake_cloud.h"
#include "tests/testlib.h"

namespace orvid::updates {
namespace {

using namespace std::chrono_literals;
using testing::FakeCloud;
using Reply = FakeCloud::Reply;

const std::string DOC_PATH = "/version.json";

struct DocServer {
  testing::TempDir dir;
  // Declared before the server because members are built in order and the server is given this
  // path.
  std::string ca = (dir / "ca.pem").string();
  FakeCloud server{ca};
  std::string url() const { return server.url() + DOC_PATH; }
  void serve(const std::string& body, int status = 200) { server.script("GET " + DOC_PATH, Reply{status, body}); }
  // Counts requests that got as far as HTTP, so a failed handshake adds nothing.
  std::size_t reads() const { return server.requests_to("GET", DOC_PATH).size(); }
};

// Gives the document as text, ready to be served as a body.
std::string doc(const std::string& version, const std::string& link = std::string(SITE) + "Plenvik-Setup.exe") {
  return json{{"version", version}, {"notes", "Faster offloads"}, {"windows", link}}.dump();
}

TEST(UpdateFetch, ReadsTheDocumentWithItsHeadersAndTheGivenCaBundle) {
  plat::ScopedOs os(plat::Os::windows);
  plat::FakeClock clock;
  DocServer s;
  s.serve(doc("9.1.0"));
  // The test authority's bundle is passed in, so the local server's certificate can be verified.
  UpdateCheck updates(https_fetch(s.url(), s.ca), clock);
  const json r = updates.check();
  EXPECT_EQ(r["latest"], "9.1.0");
  EXPECT_EQ(r["available"], true);
  EXPECT_EQ(r["url"], std::string(SITE) + "Plenvik-Setup.exe");
  const auto seen = s.server.requests_to("GET", DOC_PATH);
  ASSERT_EQ(seen.size(), 1u);
  // Header names are looked up in lower case.
  EXPECT_EQ(seen[0].headers.at("user-agent"), std::string("Plenvik/") + config::APP_VERSION);
  EXPECT_EQ(seen[0].headers.at("cache-control"), "no-cache");
}

TEST(UpdateFetch, ABadReadKeepsTheLastGoodDocument) {
  plat::ScopedOs os(plat::Os::windows);
  struct Case {
    const char* what;
    std::string body;
    int status;
  };
  // The 503 reply carries a complete, newer document, so its status alone has to rule it out. The
  // byte 0xff cannot occur in UTF-8. Several cases name 9.9.9, which would show up as the latest
  // version if such a body were taken.
  const std::vector<Case> cases = {
      {"not JSON", "<html>maintenance</html>", 200},
      {"no version", R"({"notes": "x", "windows": "https://www.plenvik.com/a.exe"})", 200},
      {"empty version", doc(""), 200},
      {"not an object", R"(["9.9.9"])", 200},
      {"error status", doc("9.9.9"), 503},
      {"not UTF-8", "{\"version\": \"9.9.9\", \"notes\": \"\xff\"}", 200},
  };
  // Each case starts with its own clock, server and UpdateCheck, then goes through a bad read, a
  // good one and the bad one again, which makes the three reads counted at the end. The later two
  // are forced because the clock does not move.
  for (const Case& c : cases) {
    plat::FakeClock clock;
    DocServer s;
    UpdateCheck updates(https_fetch(s.url(), s.ca), clock);
    s.serve(c.body, c.status);
    EXPECT_EQ(updates.check()["latest"], nullptr) << c.what;  // never a good read yet
    s.serve(doc("9.1.0"));
    EXPECT_EQ(updates.check(true)["latest"], "9.1.0") << c.what;
    s.serve(c.body, c.status);
    const json r = updates.check(true);
    EXPECT_EQ(r["latest"], "9.1.0") << c.what;
    EXPECT_EQ(r["available"], true) << c.what;
    EXPECT_EQ(s.reads(), 3u) << c.what;
  }
}

TEST(UpdateFetch, ALinkOutsideTheSiteIsNoLink) {
  plat::ScopedOs os(plat::Os::windows);
  plat::FakeClock clock;
  DocServer s;
  // The link begins with the site's host name but goes on into a longer one, so it belongs to
  // another host.
  s.serve(doc("9.1.0", "https://www.plenvik.com.evil.example/Plenvik-Setup.exe"));
  const json r = UpdateCheck(https_fetch(s.url(), s.ca), clock).check();
  // The version is still reported. Losing the link also makes the update unavailable.
  EXPECT_EQ(r["latest"], "9.1.0");
  EXPECT_EQ(r["available"], false);
  EXPECT_EQ(r["url"], nullptr);
}

TEST(UpdateFetch, AServerWithoutATrustedCertificateIsAFailedRead) {
  plat::ScopedOs os(plat::Os::windows);
  plat::FakeClock clock;
  DocServer s;
  s.serve(doc("9.1.0"));
  // The system's trust store does not know the test authority.
  const json r = UpdateCheck(https_fetch(s.url(), ""), clock).check();
  // A failed handshake is handled like other failed reads: the caller gets an answer with no
  // version instead of an exception.
  EXPECT_EQ(r["latest"], nullptr);
  EXPECT_EQ(s.reads(), 0u);  // the handshake failed before any request
}

TEST(UpdateFetch, AServerThatNeverAnswersIsCutOffAndTheSecondCallerUsesTheFirstsResult) {
  plat::ScopedOs os(plat::Os::windows);
  plat::FakeClock clock;
  DocServer s;
  // The request is accepted but its reply is held back, so the reader's own time limit has to end
  // the read.
  s.server.script("GET " + DOC_PATH, Reply{200, "", Reply::stall});
  // A short limit instead of the real 8 s keeps the test quick.
  UpdateCheck updates(https_fetch(s.url(), s.ca, 300ms), clock);
  auto first = std::async(std::launch::async, [&] { return updates.check(); });
  // The second caller starts after the request has arrived. Whether it then waits behind the first
  // read or comes just after the cut-off, it must not cause another request.
  ASSERT_TRUE(testing::eventually([&] { return s.reads() == 1; }));
  auto second = std::async(std::launch::async, [&] { return updates.check(); });
  const json a = first.get(), b = second.get();
  EXPECT_EQ(a["latest"], nullptr);
  // Both callers get the same answer, though it comes from a failure.
  EXPECT_EQ(a, b);
  EXPECT_EQ(s.reads(), 1u);  // the failed read is fresh for half an hour
  // Lets go of the held reply before the server is taken down.
  s.server.release_stalls();
}

TEST(UpdateUrl, FromTheEnvironmentWhenSet) {
  {
    testing::EnvVar env("PLENVIK_UPDATE_URL", std::nullopt);
    EXPECT_EQ(UPDATE_URL(), DEFAULT_UPDATE_URL);
  }
  {
    // A variable that is set but empty counts as not set.
    testing::EnvVar env("PLENVIK_UPDATE_URL", "");
    EXPECT_EQ(UPDATE_URL(), DEFAULT_UPDATE_URL);
  }
  plat::ScopedOs os(plat::Os::windows);
  plat::FakeClock clock;
  DocServer s;
  s.serve(doc("9.2.0"));
  // Set before the reader is made and kept until the check is over, since the reader below gets no
  // address of its own and has to take it from here.
  testing::EnvVar env("PLENVIK_UPDATE_URL", s.url());
  EXPECT_EQ(UpdateCheck(https_fetch(std::nullopt, s.ca), clock).check()["latest"], "9.2.0");
}

}  // namespace
}  // namespace orvid::updates
