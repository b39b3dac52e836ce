// Text made safe to send. File names are kept in the catalogue as the bytes the
// drive gave; only what goes to the cloud is made valid UTF-8.
#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <stdexcept>

#include "orvid/sync.h"

namespace orvid::sync {

namespace {

constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD";  // U+FFFD

bool cont(unsigned char c) { return c >= 0x80 && c <= 0xBF; }

// The allowed range of the second byte after a lead byte (Unicode table 3-7).
std::pair<unsigned char, unsigned char> second_range(unsigned char lead) {
  // The narrower ranges shut out overlong forms (after E0 and F0), surrogates (after ED) and code
  // points above U+10FFFF (after F4).
  switch (lead) {
    case 0xE0: return {0xA0, 0xBF};
    case 0xED: return {0x80, 0x9F};
    case 0xF0: return {0x90, 0xBF};
    case 0xF4: return {0x80, 0x8F};
    default: return {0x80, 0xBF};
  }
}

// C0 and C1 could only start overlong forms, and F5 and up would pass U+10FFFF, so they give 0
// like the continuation bytes.
int sequence_length(unsigned char lead) {
  if (lead < 0x80) return 1;
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  return 0;  // never a lead byte
}

enum class Bad { replace, drop };

// Decodes `s` as UTF-8; each maximal invalid subpart is replaced by U+FFFD or
// dropped. A three-byte encoded surrogate becomes "?" in replace mode.
std::string decode(std::string_view s, Bad bad) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  const std::size_t n = s.size();
  auto at = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  while (i < n) {
    const unsigned char lead = at(i);
    const int len = sequence_length(lead);
    if (len == 1) {
      out += static_cast<char>(lead);
      ++i;
      continue;
    }
    // This has to come before the general case, where second_range refuses A0 to BF after ED and
    // the three bytes would become three U+FFFD instead of one "?".
    if (lead == 0xED && i + 2 < n && at(i + 1) >= 0xA0 && at(i + 1) <= 0xBF && cont(at(i + 2))) {
      if (bad == Bad::replace) out += '?';
      i += 3;
      continue;
    }
    int good = len == 0 ? 0 : 1;  // bytes of a valid prefix so far
    if (len > 1 && i + 1 < n) {
      const auto [lo, hi] = second_range(lead);
      if (at(i + 1) >= lo && at(i + 1) <= hi) {
        good = 2;
        while (good < len && i + good < n && cont(at(i + good))) ++good;
      }
    }
    if (len > 0 && good == len) {
      out.append(s.substr(i, len));
      i += len;
      continue;
    }
    if (bad == Bad::replace) out += REPLACEMENT;
    // Skips the valid prefix that was cut short, or one byte if there was none. E2 82 41 gives one
    // U+FFFD for the first two bytes, then "A" is read afresh; a lone 80 is skipped by itself.
    i += good == 0 ? 1 : good;
  }
  return out;
}

}  // namespace

std::string _text(std::string_view s) { return decode(s, Bad::replace); }

// Cleans the string values at every depth of a copy. Object keys are taken over unchanged, as are
// numbers, booleans and null.
json _deep_text(const json& value) {
  if (value.is_string()) return _text(value.get_ref<const std::string&>());
  if (value.is_array()) {
    json out = json::array();
    for (const auto& v : value) out.push_back(_deep_text(v));
    return out;
  }
  if (value.is_object()) {
    json out = json::object();
    for (const auto& [k, v] : value.items()) out[k] = _deep_text(v);
    return out;
  }
  return value;
}

std::string _clean(std::string_view s) {
  std::string out;
  append_clean(out, s);
  return out;
}

// Appends s as valid UTF-8 with tabs and line breaks turned into spaces, and returns the number of
// characters added, not bytes. What out held before is left alone; s must not point into out,
// which may be reallocated.
std::size_t append_clean(std::string& out, std::string_view s) {
  const std::size_t from = out.size();
  // Most names are plain ASCII: copied as they are, in one pass.
  if (std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    out.resize(from + s.size());
    char* to = out.data() + from;
    for (char c : s) *to++ = c == '\t' || c == '\n' || c == '\r' ? ' ' : c;
    // In ASCII one byte is one character, so the size is the count.
    return s.size();
  }
  out += _text(s);
  // Going byte by byte is fine here, since each byte of a multi-byte UTF-8 character is 0x80 or
  // higher and can't match these three.
  for (std::size_t i = from; i < out.size(); ++i)
    if (out[i] == '\t' || out[i] == '\n' || out[i] == '\r') out[i] = ' ';
  return char_length(std::string_view(out).substr(from));
}

namespace {

// Bytes that go out as they are: printable ASCII other than '"' and '\\'.
constexpr auto PLAIN = [] {
  std::array<bool, 256> t{};
  // The range also takes in 0x7F, which JSON lets through unescaped.
  for (int c = 0x20; c < 0x80; ++c) t[static_cast<std::size_t>(c)] = c != '"' && c != '\\';
  return t;
}();

void ascii_string(std::string_view s, std::string& out) {
  out += '"';
  ascii_escape(s, out);
  out += '"';
}

}  // namespace

// Appends s as the inside of a JSON string in pure ASCII, without the quotes. The text should
// already be valid UTF-8: a bad lead byte or a sequence cut off by the end throws, with the part
// before it already in out.
void ascii_escape(std::string_view s, std::string& out) {
  static constexpr char HEX[] = "0123456789abcdef";
  auto escape = [&](unsigned cp) {
    const char u[6] = {'\\', 'u', HEX[(cp >> 12) & 15], HEX[(cp >> 8) & 15], HEX[(cp >> 4) & 15], HEX[cp & 15]};
    out.append(u, sizeof u);
  };
  auto plain = [](char c) { return PLAIN[static_cast<unsigned char>(c)]; };
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (plain(s[i])) {
      // Runs of plain characters (nearly all of a listing) go out in one append.
      std::size_t end = i + 1;
      while (end < s.size() && plain(s[end])) ++end;
      out.append(s, i, end - i);
      i = end;
      continue;
    }
    if (c < 0x80) {
      char short_form = 0;
      switch (c) {
        case '"': short_form = '"'; break;
        case '\\': short_form = '\\'; break;
        case '\b': short_form = 'b'; break;
        case '\f': short_form = 'f'; break;
        case '\n': short_form = 'n'; break;
        case '\r': short_form = 'r'; break;
        case '\t': short_form = 't'; break;
      }
      if (short_form) {
        out += '\\';
        out += short_form;
      } else {
        escape(c);
      }
      ++i;
      continue;
    }
    const int len = sequence_length(c);
    if (len < 2 || i + static_cast<std::size_t>(len) > s.size()) throw std::invalid_argument("text is not UTF-8");
    // Strips the length bits from the lead byte: the mask is 1F for two bytes, 0F for three and 07
    // for four. Each later byte then adds six bits.
    unsigned cp = c & (0xFF >> (len + 1));
    for (int k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    if (cp >= 0x10000) {
      cp -= 0x10000;
      escape(0xD800 + (cp >> 10));
      escape(0xDC00 + (cp & 0x3FF));
    } else {
      escape(cp);
    }
    i += static_cast<std::size_t>(len);
  }
}

// Does append_clean and ascii_escape in one call. The result counts the characters of the cleaned
// text before escaping: "é" adds six bytes to out and returns 1. The caller lends scratch so its
// memory can be reused from name to name; its old content is lost.
std::size_t append_clean_escaped(std::string& out, std::string_view s, std::string& scratch) {
  // Most names need neither cleaning nor escaping.
  if (std::all_of(s.begin(), s.end(), [](char c) { return PLAIN[static_cast<unsigned char>(c)]; })) {
    out.append(s);
    return s.size();
  }
  scratch.clear();
  const std::size_t chars = append_clean(scratch, s);
  ascii_escape(scratch, out);
  return chars;
}

// Appends compact JSON with no spaces, calling itself for nested values. Keys and strings go
// through ascii_string, so text that is not UTF-8 can throw.
void ascii_json(const json& value, std::string& out) {
  switch (value.type()) {
    case json::value_t::object: {
      out += '{';
      bool first = true;
      for (const auto& [k, v] : value.get_ref<const json::object_t&>()) {
        if (!first) out += ',';
        first = false;
        ascii_string(k, out);
        out += ':';
        ascii_json(v, out);
      }
      out += '}';
      return;
    }
    case json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& v : value.get_ref<const json::array_t&>()) {
        if (!first) out += ',';
        first = false;
        ascii_json(v, out);
      }
      out += ']';
      return;
    }
    case json::value_t::string:
      ascii_string(value.get_ref<const std::string&>(), out);
      return;
    case json::value_t::number_integer:
    case json::value_t::number_unsigned: {
      // Both extremes need 20 characters, sign included, so 24 are enough. Unsigned values have
      // their own branch because those above the int64 maximum would not survive the signed one.
      char digits[24];
      const auto end = value.is_number_unsigned()
                           ? std::to_chars(digits, digits + sizeof digits, value.get<std::uint64_t>()).ptr
                           : std::to_chars(digits, digits + sizeof digits, value.get<std::int64_t>()).ptr;
      out.append(digits, end);
      return;
    }
    default:
      // Null, booleans and floating-point numbers, whose text is ASCII anyway.
      out += value.dump();
  }
}

// Counts the bytes that are not continuation bytes, which equals the number of code points when s
// is valid UTF-8.
std::size_t char_length(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

std::string cut_chars(std::string_view s, std::size_t limit) {
  std::size_t chars = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) continue;
    // The cut falls just before the first character past the limit, so no sequence is split. "aéb"
    // with limit 2 stops at byte 3 and gives "aé"; limit 0 gives an empty string.
    if (chars++ == limit) return std::string(s.substr(0, i));
  }
  return std::string(s);
}

// Invalid bytes are dropped before the cut, so they don't use up the limit.
std::string body_text(std::string_view raw, std::size_t limit) { return cut_chars(decode(raw, Bad::drop), limit); }

// Works on JSON text, not on decoded strings: escapes of lone surrogates are replaced, proper
// pairs and everything else are copied.
std::string fix_surrogate_escapes(std::string_view s) {
  auto hex_at = [&](std::size_t i) -> long {
    if (i + 6 > s.size() || s[i] != '\\' || (s[i + 1] != 'u' && s[i + 1] != 'U')) return -1;
    const std::string digits(s.substr(i + 2, 4));
    if (digits.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) return -1;
    return std::stol(digits, nullptr, 16);
  };
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Both backslashes are consumed together; otherwise the second could be read with a following
    // "ud800" as an escape that isn't there.
    if (s[i] == '\\' && i + 1 < s.size() && s[i + 1] == '\\') {  // an escaped backslash
      out += "\\\\";
      ++i;
      continue;
    }
    const long cp = hex_at(i);
    if (cp < 0xD800 || cp > 0xDFFF) {
      out += s[i];
      continue;
    }
    const long next = hex_at(i + 6);
    if (cp <= 0xDBFF && next >= 0xDC00 && next <= 0xDFFF) {  // a proper pair
      out.append(s.substr(i, 12));
      // 11 here and one more from the loop pass the 12 characters of the pair.
      i += 11;
      continue;
    }
    // A high surrogate without its partner becomes "?", as does a low one outside DC80 to DCFF.
    // Only this one escape is replaced, so a proper pair right after it is still kept.
    out += cp >= 0xDC80 && cp <= 0xDCFF ? "\\ufffd" : "?";
    i += 5;
  }
  return out;
}

// Joins the fields in the order given, as in "d=A+1&after=" for d "A 1" and an empty after. Other
// bytes are encoded singly, so "é" becomes %C3%A9.
std::string form_encode(const std::vector<std::pair<std::string, std::string>>& fields) {
  static constexpr char HEX[] = "0123456789ABCDEF";
  auto encode = [](const std::string& s) {
    std::string out;
    for (unsigned char c : s) {
      if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
          c == '-' || c == '~') {
        out += static_cast<char>(c);
      } else if (c == ' ') {
        out += '+';
      } else {
        out += '%';
        out += HEX[c >> 4];
        out += HEX[c & 15];
      }
    }
    return out;
  };
  std::string out;
  for (const auto& [k, v] : fields) {
    if (!out.empty()) out += '&';
    out += encode(k) + "=" + encode(v);
  }
  return out;
}

}  // namespace orvid::sync
