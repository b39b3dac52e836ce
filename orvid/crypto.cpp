/*
 * Spells a SHA-1 digest as text, high half of each byte first: 0x0f becomes "0f".
 */
#include "orvid/crypto.h"

namespace orvid::crypto {

std::string sha1_hex(std::string_view bytes) {
  static constexpr char HEX[] = "0123456789abcdef";
  const Sha1Digest d = sha1(bytes);
  std::string out;
  out.reserve(d.size() * 2);
  for (std::uint8_t b : d) {
    out += HEX[b >> 4];
    out += HEX[b & 15];
  }
  return out;
}

}  // namespace orvid::crypto
