#include "orvid/plat_json.h"

#include <cstdint>

namespace orvid::plat {

namespace {

constexpr char HEX[] = "0123456789abcdef";

// Length of the valid UTF-8 sequence at s[i], 0 when the byte there begins none.
std::size_t utf8_length(std::string_view s, std::size_t i) {
  const auto at = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = at(i);
  std::size_t len = c < 0x80 ? 1 : (c >= 0xC2 && c <= 0xDF) ? 2 : (c >= 0xE0 && c <= 0xEF) ? 3 : (c >= 0xF0 && c <= 0xF4) ? 4 : 0;
  if (len <= 1 || i + len > s.size()) return len == 1 ? 1 : 0;
  unsigned char lo = 0x80, hi = 0xBF;  // the second byte's range (Unicode table 3-7)
  if (c == 0xE0) lo = 0xA0;
  if (c == 0xED) hi = 0x9F;  // no encoded surrogates
  if (c == 0xF0) lo = 0x90;
  if (c == 0xF4) hi = 0x8F;
  if (at(i + 1) < lo || at(i + 1) > hi) return 0;
  for (std::size_t k = 2; k < len; ++k)
    if (at(i + k) < 0x80 || at(i + k) > 0xBF) return 0;
  return len;
}

void write_string(std::string_view s, std::string& out) {
  out += '"';
  for (std::size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    const std::size_t len = utf8_length(s, i);
    if (len == 0) {
      out += "\\udc";
      out += HEX[c >> 4];
      out += HEX[c & 15];
      ++i;
    } else if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
      ++i;
    } else if (c < 0x20) {
      out += "\\u00";
      out += HEX[c >> 4];
      out += HEX[c & 15];
      ++i;
    } else {
      out.append(s.substr(i, len));
      i += len;
    }
  }
  out += '"';
}

void write(const json& v, std::string& out) {
  if (v.is_string()) return write_string(v.get_ref<const std::string&>(), out);
  if (v.is_object()) {
    out += '{';
    bool first = true;
    for (const auto& [k, x] : v.items()) {
      if (!first) out += ',';
      first = false;
      write_string(k, out);
      out += ':';
      write(x, out);
    }
    out += '}';
    return;
  }
  if (v.is_array()) {
    out += '[';
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (i) out += ',';
      write(v[i], out);
    }
    out += ']';
    return;
  }
  out += v.dump();
}

// A noncharacter that stands in for "a byte follows" while the library
// parses; text holding it already is parsed as it is.
constexpr std::string_view MARK_RAW = "\xEF\xB7\x90";  // U+FDD0
constexpr std::string_view MARK_ESCAPED = "\\ufdd0";

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The byte a "\udcXX" escape at text[i] stands for, or -1.
int escaped_byte(std::string_view text, std::size_t i) {
  if (i + 6 > text.size() || text[i + 1] != 'u' || (text[i + 2] != 'd' && text[i + 2] != 'D') ||
      (text[i + 3] != 'c' && text[i + 3] != 'C'))
    return -1;
  const int a = hex_value(text[i + 4]), b = hex_value(text[i + 5]);
  return a >= 8 && b >= 0 ? a * 16 + b : -1;
}

bool is_mark_escape(std::string_view text, std::size_t i) {
  return i + 6 <= text.size() && text[i + 1] == 'u' && hex_value(text[i + 2]) == 15 && hex_value(text[i + 3]) == 13 &&
         hex_value(text[i + 4]) == 13 && hex_value(text[i + 5]) == 0;
}

// The text with every lone "\udcXX" written as the mark and "\u00XX", and
// every mark already there as two marks.
std::string mark_bytes(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool high = false;  // the escape before was a high surrogate: this one is its pair
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text.compare(i, MARK_RAW.size(), MARK_RAW) == 0 || (text[i] == '\\' && is_mark_escape(text, i))) {
      out.append(MARK_ESCAPED).append(MARK_ESCAPED);
      i += text[i] == '\\' ? 5 : MARK_RAW.size() - 1;
      high = false;
      continue;
    }
    if (text[i] != '\\') {
      out += text[i];
      high = false;
      continue;
    }
    const int byte = high ? -1 : escaped_byte(text, i);
    if (byte >= 0) {
      out.append(MARK_ESCAPED).append("\\u00").append(1, HEX[byte >> 4]).append(1, HEX[byte & 15]);
      i += 5;
      continue;
    }
    const bool is_u = i + 5 < text.size() && text[i + 1] == 'u';
    high = is_u && (text[i + 2] == 'd' || text[i + 2] == 'D') && hex_value(text[i + 3]) >= 8 &&
           hex_value(text[i + 3]) <= 11;
    out += text[i];
    if (i + 1 < text.size()) out += text[++i];  // the escaped character, never a new escape
    if (is_u) {
      out.append(text.substr(i + 1, 4));
      i += 4;
    }
  }
  return out;
}

void unmark(json& v) {
  if (v.is_string()) {
    auto& s = v.get_ref<std::string&>();
    if (s.find(MARK_RAW) == std::string::npos) return;
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
      // the mark twice: the mark itself; the mark, then U+0080-U+00FF (two
      // bytes, C2/C3 and the rest): that byte
      if (s.compare(i, MARK_RAW.size(), MARK_RAW) == 0 && s.compare(i + 3, MARK_RAW.size(), MARK_RAW) == 0) {
        out.append(MARK_RAW);
        i += 5;
      } else if (s.compare(i, MARK_RAW.size(), MARK_RAW) == 0 && i + 4 < s.size()) {
        const auto lead = static_cast<unsigned char>(s[i + 3]), next = static_cast<unsigned char>(s[i + 4]);
        out += static_cast<char>(((lead & 0x1F) << 6) | (next & 0x3F));
        i += 4;
      } else {
        out += s[i];
      }
    }
    s = std::move(out);
  } else if (v.is_array()) {
    for (auto& x : v) unmark(x);
  } else if (v.is_object()) {
    bool marked_key = false;
    for (auto& [k, x] : v.items()) {
      unmark(x);
      marked_key = marked_key || k.find(MARK_RAW) != std::string::npos;
    }
    if (!marked_key) return;
    json fixed = json::object();
    for (auto& [k, x] : v.items()) {
      json key = k;
      unmark(key);
      fixed[key.get<std::string>()] = std::move(x);
    }
    v = std::move(fixed);
  }
}

}  // namespace

std::string json_text(const json& value) {
  try {
    return value.dump();
  } catch (const json::type_error&) {
    std::string out;
    write(value, out);
    return out;
  }
}

json parse_json(std::string_view text) {
  json v = json::parse(text, nullptr, false);
  if (!v.is_discarded() || text.find("\\u") == std::string_view::npos) return v;
  v = json::parse(mark_bytes(text), nullptr, false);
  if (!v.is_discarded()) unmark(v);
  return v;
}

}  // namespace orvid::plat
