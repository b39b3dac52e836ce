// Which CA bundle the cloud client trusts on Windows (libcurl with Schannel).
#include "orvid/sync.h"

namespace orvid::sync {

// Schannel checks servers against Windows' own certificate store, which the
// system keeps current (and where a studio's own roots are installed); the
// shipped bundle is for systems whose store may be missing or stale.
TlsSettings tls_settings_for(const std::string&) { return {}; }

}  // namespace orvid::sync
