// Reading the version document over HTTPS, through the cloud client's
// transport so both trust the same CA bundle.
#include <memory>
#include <stdexcept>

#include "orvid/config.h"
#include "orvid/sync.h"
#include "orvid/updates.h"

namespace orvid::updates {

Fetch https_fetch(std::optional<std::string> url, std::optional<std::string> ca_file,
                  std::chrono::milliseconds timeout) {
  sync::TlsSettings tls = ca_file ? sync::TlsSettings{*ca_file} : sync::SSL_CTX();
  auto transport = std::make_shared<sync::Transport>(std::move(tls), timeout);
  return [transport, url = std::move(url), timeout]() -> std::string {
    sync::HttpRequest request;
    request.method = "GET";
    request.url = url ? *url : UPDATE_URL();
    request.headers = {std::string("user-agent: Plenvik/") + config::APP_VERSION, "cache-control: no-cache"};
    // The whole read, not just a silence, is cut off: a second caller waits for it.
    request.limit = timeout;
    const sync::HttpAnswer answer = transport->send(request);
    if (answer.status < 200 || answer.status > 299)
      throw std::runtime_error("the version document answered HTTP " + std::to_string(answer.status));
    return answer.body;
  };
}

}  // namespace orvid::updates
