// SHA-1 through OpenSSL on macOS and Linux.
#include <openssl/evp.h>

#include <stdexcept>

#include "orvid/crypto.h"

namespace orvid::crypto {

Sha1Digest sha1(std::string_view bytes) {
  Sha1Digest out{};
  unsigned int len = 0;
  if (!EVP_Digest(bytes.data(), bytes.size(), out.data(), &len, EVP_sha1(), nullptr) || len != out.size())
    throw std::runtime_error("SHA-1 failed");
  return out;
}

}  // namespace orvid::crypto
