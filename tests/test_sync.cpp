// Text cleaning, the address rule and the TLS setting of the cloud client.
#include <gtest/gtest.h>

#include "orvid/sync.h"
#include "tests/fake_cloud.h"
#include "tests/testlib.h"

namespace orvid::sync {
namespace {

using orvid::testing::TempDir;

// Surrogates are treated unlike other bad bytes: the three bytes ED A0 80 become one question
// mark, and the six bytes of a pair become two, not one joined character.
TEST(Text, MakesNamesValidUtf8) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain.jpg", "plain.jpg"},
      {"Brautpaar \xC3\xA4.jpg", "Brautpaar \xC3\xA4.jpg"},             // valid two-byte
      {"\xF0\x9F\x93\xB7 cam.jpg", "\xF0\x9F\x93\xB7 cam.jpg"},         // valid four-byte
      {"bad\xFFname", "bad\xEF\xBF\xBDname"},                           // a stray byte
      {"cut\xE2\x82", "cut\xEF\xBF\xBD"},                               // a sequence cut short: one U+FFFD
      {"\xC0\x80x", "\xEF\xBF\xBD\xEF\xBF\xBDx"},                       // overlong: each byte
      {"lone\xED\xA0\x80.jpg", "lone?.jpg"},                            // an encoded lone surrogate
      {"pair\xED\xA0\xBD\xED\xB3\xB7", "pair??"},                       // a surrogate pair in CESU form
  };
  for (const auto& c : cases) EXPECT_EQ(_text(c.in), c.out) << c.in;
}

TEST(Text, DeepTextCleansValuesNotKeys) {
  // The json type accepts invalid UTF-8 in memory and checks it only when dumping, which is why
  // such a value can be built here at all.
  const json in = {{"name\xFF", "a\xFF"}, {"list", {"b\xFF", 3, nullptr, {{"k", "c\xFF"}}}}, {"n", 1.5}};
  const json out = _deep_text(in);
  // The key keeps its raw FF byte, so lookups by the original name still work.
  EXPECT_TRUE(out.contains("name\xFF"));
  EXPECT_EQ(out["name\xFF"], "a\xEF\xBF\xBD");
  EXPECT_EQ(out["list"][0], "b\xEF\xBF\xBD");
  EXPECT_EQ(out["list"][1], 3);
  EXPECT_EQ(out["list"][3]["k"], "c\xEF\xBF\xBD");
  EXPECT_EQ(out["n"], 1.5);
}

TEST(Text, CleanTurnsTabsAndLineBreaksIntoSpaces) {
  // Tab, line feed and carriage return each become one space, while the bad byte is replaced just
  // as _text does it.
  EXPECT_EQ(_clean("a\tb\nc\rd\xFF"), "a b c d\xEF\xBF\xBD");
}

// The characters appended are what a listing costs in the batch budget.
TEST(Text, AppendCleanAnswersTheCharactersItAppended) {
  struct Case {
    std::string name, appended;
    // Counts characters after cleaning, not bytes: the third row is 11 bytes long but 7
    // characters, and in the fourth the replaced byte counts as one.
    std::size_t chars;
  };
  const Case cases[] = {
      {"IMG_0001.CR3", "IMG_0001.CR3", 12},
      {"a\tb", "a b", 3},
      {"\xC3\xA5land \xF0\x9F\x93\xB7", "\xC3\xA5land \xF0\x9F\x93\xB7", 7},
      {"d\xFF\tx", "d\xEF\xBF\xBD x", 4},
      {"", "", 0},
  };
  for (const auto& c : cases) {
    // The buffer is not empty at the start: its text must stay as it is, line break included, and
    // must not be counted.
    std::string out = "x\n";
    EXPECT_EQ(append_clean(out, c.name), c.chars) << c.name;
    EXPECT_EQ(out, "x\n" + c.appended) << c.name;
  }
}

TEST(Text, BodyTextDropsBadBytesAndCutsCharacters) {
  // Unlike _text, this leaves no replacement character behind.
  EXPECT_EQ(body_text("ok\xFF\xFE!"), "ok!");
  EXPECT_EQ(body_text(std::string(400, 'x')).size(), 300u);
  // 300 characters, not bytes: a two-byte character is never split.
  std::string umlauts;
  // 310 characters make 620 bytes; the first 300 of them are the 600 bytes expected below.
  for (int i = 0; i < 310; ++i) umlauts += "\xC3\xA4";
  EXPECT_EQ(body_text(umlauts), umlauts.substr(0, 600));
}

TEST(Text, LoneSurrogateEscapesOfOlderPayloads) {
  // \udcff stood for the byte 0xFF of a name; \ud800 for nothing; a pair is a character.
  const std::string in = R"({"name":"a\udcff\ud800b\ud83d\ude00\\udcff"})";
  EXPECT_EQ(fix_surrogate_escapes(in), R"({"name":"a\ufffd?b\ud83d\ude00\\udcff"})");
  // The parser rejects lone surrogate escapes, so the text before the fix would throw here.
  EXPECT_EQ(json::parse(fix_surrogate_escapes(in))["name"], "a\xEF\xBF\xBD?b\xF0\x9F\x98\x80\\udcff");
}

TEST(Text, AsciiJsonWritesWhatDumpWrites) {
  const json value = {{"name", "Caf\xC3\xA9 \xF0\x9F\x93\xB7 \"q\" \\ \t\n\x01"},
                      {"list", {1, -2.5, true, nullptr, json::object(), json::array()}},
                      {"k\xC3\xA4", {{"n", 12345678901LL}}}};
  std::string out;
  ascii_json(value, out);
  EXPECT_EQ(out, value.dump(-1, ' ', true));
}

TEST(Text, FormEncoding) {
  // The literal is split after \x01 because a hex escape takes every hex digit that follows and
  // would swallow 000003.
  EXPECT_EQ(form_encode({{"d", "drv-1 a"}, {"after", std::string("x/y\x01") + "000003"}}),
            "d=drv-1+a&after=x%2Fy%01000003");
  EXPECT_EQ(form_encode({{"k", "\xC3\xA4&="}}), "k=%C3%A4%26%3D");
}

TEST(Address, PlainHttpOnlyToThisComputer) {
  struct Case {
    const char* url;
    const char* refusal;  // nullptr: allowed
  } cases[] = {
      {"https://studio.example.com/api", nullptr},
      {"HTTPS://studio.example.com", nullptr},
      {"http://127.0.0.1:8787/api", nullptr},
      {"http://127.45.6.7/api", nullptr},
      {"http://localhost:8787", nullptr},
      {"http://LOCALHOST/api", nullptr},
      {"http://[::1]:8787/api", nullptr},
      {"http://studio.example.com/api", PLAIN_HTTP_REFUSED},
      {"http://10.0.0.2:8787", PLAIN_HTTP_REFUSED},
      {"http://127.0.0.1.example.com/", PLAIN_HTTP_REFUSED},
      {"http://127.0.0.1@example.com/", PLAIN_HTTP_REFUSED},
      {"http://127.0.0/", PLAIN_HTTP_REFUSED},
      {"http://[::2]/", PLAIN_HTTP_REFUSED},
      {"ftp://127.0.0.1/", BAD_ADDRESS},
      {"file:///etc/passwd", BAD_ADDRESS},
      {"studio.example.com", BAD_ADDRESS},
  };
  for (const auto& c : cases) {
    if (!c.refusal) {
      EXPECT_NO_THROW(check_address(c.url)) << c.url;
      continue;
    }
    try {
      check_address(c.url);
      // Without this line an address that is wrongly accepted would pass unnoticed, since nothing
      // would be thrown.
      ADD_FAILURE() << c.url << " was allowed";
    } catch (const UserError& e) {
      // Both refusals arrive as a UserError, so only the text tells a plain http address from a
      // malformed one.
      EXPECT_STREQ(e.what(), c.refusal) << c.url;
    }
  }
}

TEST(Tls, ShippedBundleOnlyWhenItLoads) {
  TempDir dir;
  const std::string good = (dir / "good.pem").string(), junk = (dir / "junk.pem").string();
  orvid::testing::TestCertificates certs;
  certs.write_ca(good);
  // This file exists and can be read but holds no certificate, so checking for existence would not
  // be enough; it must end like the missing one.
  orvid::testing::write_file(junk, "not a certificate\n");
  EXPECT_EQ(tls_settings_for(good).ca_file, good);
  EXPECT_EQ(tls_settings_for(junk).ca_file, "");
  EXPECT_EQ(tls_settings_for((dir / "missing.pem").string()).ca_file, "");
}

}  // namespace
}  // namespace orvid::sync
