#include "orvid/proc.h"

namespace orvid::proc {

namespace {

// One argument in the form the C runtime splits back into the same text:
// quoted when it holds blanks or quotes (or is empty); inside quotes,
// backslashes double only where they precede a quote or the closing quote.
void append_quoted(std::string& out, const std::string& arg) {
  if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string::npos) {
    out += arg;
    return;
  }
  out += '"';
  std::size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    if (c == '"') out.append(backslashes * 2 + 1, '\\');
    else out.append(backslashes, '\\');
    backslashes = 0;
    out += c;
  }
  out.append(backslashes * 2, '\\');
  out += '"';
}

}  // namespace

std::string windows_command_line(const std::vector<std::string>& argv) {
  std::string line;
  for (std::size_t i = 0; i < argv.size(); ++i) {
    if (i) line += ' ';
    append_quoted(line, argv[i]);
  }
  return line;
}

}  // namespace orvid::proc
