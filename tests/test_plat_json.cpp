// JSON text that carries names which are not valid UTF-8.
#include <gtest/gtest.h>

#include "orvid/plat_json.h"

namespace orvid::plat {
namespace {

TEST(JsonText, NamesComeBackByteForByte) {
  const std::string cases[] = {
      "DCIM/101_\xff\xfe",                 // bytes that are no UTF-8 at all
      "caf\xc3\xa9 \xf0\x9f\x93\xb7",       // valid UTF-8 stays as it is
      "half \xe2\x82",                      // a sequence cut short
      "surrogate \xed\xb2\x80",             // an encoded surrogate is three odd bytes
      "looks escaped \\udcff",              // the escape's own text, typed as text
      "mark \xef\xb7\x90 and \xff",         // the parser's stand-in, beside an odd byte
      "tab\tquote\"back\\slash\x01",
      std::string("nul\0in", 6),
  };
  for (const auto& name : cases) {
    SCOPED_TRACE(name);
    const json value = {{"path", name}, {"list", {name, 1, nullptr}}, {name, true}};
    const std::string text = json_text(value);
    const json back = parse_json(text);
    ASSERT_FALSE(back.is_discarded()) << text;
    EXPECT_EQ(back, value);
  }
}

TEST(JsonText, OddBytesAreWrittenAsLoneSurrogateEscapes) {
  EXPECT_EQ(json_text(json{{"p", "101_\xff\xfe"}}), R"({"p":"101_\udcff\udcfe"})");
  // Valid text is written exactly as before.
  EXPECT_EQ(json_text(json{{"p", "caf\xc3\xa9"}, {"n", 1.5}}), "{\"p\":\"caf\xc3\xa9\",\"n\":1.5}");
  // What a browser sends back: the escape, upper or lower case.
  EXPECT_EQ(parse_json(R"({"p":"101_\uDCFF\udcfe"})"), (json{{"p", "101_\xff\xfe"}}));
  // A real surrogate pair stays the character it encodes.
  EXPECT_EQ(parse_json(R"(["\ud83d\udcf7"])"), json::array({"\xf0\x9f\x93\xb7"}));
  EXPECT_TRUE(parse_json(R"({"p": "\udcff")").is_discarded());
  EXPECT_TRUE(parse_json("not json").is_discarded());
}

}  // namespace
}  // namespace orvid::plat
