#pragma once
// The agent's log: "orvid.log" in the data folder, appended to, never rotated.
// Each line: local time "YYYY-MM-DD HH:MM:SS,mmm", a space, the message.
#include <string>
#include <string_view>

namespace orvid::log {

// Where lines go from now on. Until a file is set, lines go to stderr.
// Safe to call again (tests point each agent at its own data folder).
void set_file(const std::string& path);

// Writes one line. Thread-safe; never throws.
void info(std::string_view message);

// Background loops report a caught failure as "<prefix>: <what>".
void error(std::string_view prefix, std::string_view what);

// The time stamp part of a line for the given moment (exposed for tests).
std::string stamp_now();

}  // namespace orvid::log
