// Which CA bundle the cloud client trusts on macOS and Linux (libcurl with OpenSSL).
#include <openssl/x509.h>

#include <filesystem>

#include "orvid/sync.h"

namespace orvid::sync {

TlsSettings tls_settings_for(const std::string& bundle_path) {
  std::error_code ec;
  if (bundle_path.empty() || !std::filesystem::is_regular_file(bundle_path, ec)) return {};
  // Only a bundle that loads is used; otherwise the system's store.
  X509_STORE* store = X509_STORE_new();
  const bool loads = store && X509_STORE_load_file(store, bundle_path.c_str()) == 1;
  X509_STORE_free(store);
  return loads ? TlsSettings{bundle_path} : TlsSettings{};
}

}  // namespace orvid::sync
