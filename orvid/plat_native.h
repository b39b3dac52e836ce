#pragma once
// The native calls behind plat, one implementation per system
// (plat_posix.cpp, plat_win.cpp).
#include <optional>
#include <string>

namespace orvid::plat::native {

// Sets the Windows "hidden" attribute (replacing the others); false on failure.
bool set_hidden_attribute(const std::string& path);
// The shell's default "open" action on a folder; throws std::runtime_error.
void shell_open(const std::string& path);
// The running executable's resolved path, "" when unknown.
std::string executable_path();
// The computer's host name.
std::string host_name();
// The current user's home folder and login name from the user database; "" when unknown.
std::string user_db_home();
std::string user_db_login();
// Names the calling thread as debuggers and process tools show it (cut to
// what the system allows).
void set_thread_name(const char* name);
// Returns freed heap memory to the system where the allocator allows it.
void release_free_memory();
// The registry's MachineGuid (HKLM\SOFTWARE\Microsoft\Cryptography, 64-bit
// view); null when it can't be read or on systems without a registry.
std::optional<std::string> machine_guid();

}  // namespace orvid::plat::native
