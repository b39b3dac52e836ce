// SHA-1 through the system's CNG (bcrypt.dll) on Windows.
#include <windows.h>
#include <bcrypt.h>

#include <algorithm>
#include <stdexcept>
#include <string>

#include "orvid/crypto.h"

namespace orvid::crypto {

namespace {

void check(NTSTATUS status, const char* what) {
  if (status < 0) throw std::runtime_error(std::string("SHA-1 failed: ") + what);
}

}  // namespace

Sha1Digest sha1(std::string_view bytes) {
  // The algorithm provider is opened once and shared: it is safe for
  // concurrent use, and opening it is the costly part.
  static const BCRYPT_ALG_HANDLE alg = [] {
    BCRYPT_ALG_HANDLE h = nullptr;
    check(BCryptOpenAlgorithmProvider(&h, BCRYPT_SHA1_ALGORITHM, nullptr, 0), "open provider");
    return h;
  }();
  BCRYPT_HASH_HANDLE hash = nullptr;
  check(BCryptCreateHash(alg, &hash, nullptr, 0, nullptr, 0, 0), "create");
  Sha1Digest out{};
  NTSTATUS status = 0;
  std::size_t done = 0;
  do {  // BCryptHashData takes at most 4 GiB at a time
    const ULONG n = static_cast<ULONG>(std::min<std::size_t>(bytes.size() - done, 1u << 30));
    status = BCryptHashData(hash, reinterpret_cast<PUCHAR>(const_cast<char*>(bytes.data() + done)), n, 0);
    done += n;
  } while (status >= 0 && done < bytes.size());
  if (status >= 0) status = BCryptFinishHash(hash, out.data(), static_cast<ULONG>(out.size()), 0);
  BCryptDestroyHash(hash);
  check(status, "hash");
  return out;
}

}  // namespace orvid::crypto
