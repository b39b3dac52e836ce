#pragma once
// The one error convention of the agent.
//
// A refusal the user caused (bad input, a rule of the system) is a UserError:
// its message is shown to the user as it stands and the panel answers it with
// a 4xx status. Anything else (database, disk, network, a bug) is a failure:
// the panel answers 500 with its kind and text, and writes a log line.
#include <stdexcept>
#include <string>
#include <system_error>

namespace orvid {

struct UserError : std::runtime_error {
  explicit UserError(const std::string& message, int status = 400) : std::runtime_error(message), status(status) {}
  int status;  // 4xx
};

// A failure that knows which part of the world failed. Modules derive their
// own error types from it (the database's, the cloud client's).
struct KindedError : std::runtime_error {
  using std::runtime_error::runtime_error;
  virtual const char* kind() const noexcept = 0;
};

// The word shown to users for an unexpected failure: "database", "disk",
// "network", or "internal" for anything else.
inline std::string error_kind(const std::exception& e) {
  if (auto* k = dynamic_cast<const KindedError*>(&e)) return k->kind();
  if (dynamic_cast<const std::system_error*>(&e)) return "disk";
  return "internal";
}

}  // namespace orvid
