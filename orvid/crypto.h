#pragma once
// SHA-1, for the ids and keys derived from names (the machine's fallback id,
// drive ids, thumbnail keys). One backend per system: OpenSSL on macOS and
// Linux, the system's CNG on Windows.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace orvid::crypto {

using Sha1Digest = std::array<std::uint8_t, 20>;

// The SHA-1 digest of the bytes. Throws std::runtime_error when the system
// library fails.
Sha1Digest sha1(std::string_view bytes);
// The same as 40 lower-case hexadecimal digits.
std::string sha1_hex(std::string_view bytes);

}  // namespace orvid::crypto
