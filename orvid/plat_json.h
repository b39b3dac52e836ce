#pragma once
// JSON text that carries file names whole. A name on a drive is bytes, not
// always valid UTF-8; each byte that is not part of valid UTF-8 is written as
// the escape \udcXX (XX the byte, 80 to FF) and read back as that byte, so a
// path handed out comes back unchanged. Browsers show such a character as
// U+FFFD and send it back as the same escape.
#include <string>
#include <string_view>

#include "orvid/records.h"

namespace orvid::plat {

// The compact JSON text of `value`; never throws on a string's bytes.
std::string json_text(const json& value);
// Parses JSON text, taking \udcXX escapes as the bytes they stand for; a
// discarded value when the text is not JSON.
json parse_json(std::string_view text);

}  // namespace orvid::plat
