// The Windows calls behind drive-letter enumeration (kernel32).
#include <windows.h>
#include <winioctl.h>

#include <stdexcept>

#include "orvid/win_text.h"
#include "orvid/winvol.h"

namespace orvid::winvol {

namespace {

// "E:/" as the system wants a root: "E:\".
std::wstring native_root(const std::string& root) {
  std::wstring w = win::wide(root);
  // The test runs on the converted text, so a root that already ends in a backslash gets no second
  // one, and empty text becomes a lone backslash.
  if (w.empty() || w.back() != L'\\') w += L'\\';
  return w;
}

class SystemApi final : public Api {
 public:
  unsigned set_error_mode(unsigned mode) override { return SetErrorMode(mode); }

  std::uint32_t logical_drives() override {
    const DWORD mask = GetLogicalDrives();
    // A zero mask becomes an exception when the last-error code is set too; otherwise it is
    // returned as a system with no letters.
    if (mask == 0 && GetLastError() != ERROR_SUCCESS)
      throw std::runtime_error("GetLogicalDrives failed: error " + std::to_string(GetLastError()));
    // Bit 0 stands for A:, so a system with C: and E: answers 4 + 16 = 20.
    return mask;
  }

  unsigned drive_type(const std::string& root) override { return GetDriveTypeW(native_root(root).c_str()); }

  std::optional<RawVolume> volume_information(const std::string& root) override {
    wchar_t name[MAX_PATH + 1] = {}, fs[MAX_PATH + 1] = {};
    DWORD serial = 0, max_component = 0, flags = 0;
    // A drive that can't be read, such as a card reader with no card, ends as nullopt rather than
    // as an exception.
    if (!GetVolumeInformationW(native_root(root).c_str(), name, MAX_PATH + 1, &serial, &max_component, &flags, fs,
                               MAX_PATH + 1))
      return std::nullopt;
    return RawVolume{win::narrow(name), serial, win::narrow(fs), flags};
  }

  std::optional<std::string> storage_query(const std::string& letter) override {
    // Letter "E" gives \\.\E: with no closing backslash, which names the volume itself and not its
    // root folder.
    const std::wstring device = L"\\\\.\\" + win::wide_text(letter) + L":";
    // Access 0 is enough for a property query and needs no right to read the disk; the share flags
    // let other programs keep the volume open.
    HANDLE h = CreateFileW(device.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h == nullptr || h == INVALID_HANDLE_VALUE) return std::nullopt;
    // StorageDeviceProperty, PropertyStandardQuery, one zero byte: 12 bytes with padding.
    unsigned char query[12] = {};
    std::string answer(QUERY_ANSWER_BYTES, '\0');
    DWORD got = 0;
    const BOOL ok = DeviceIoControl(h, STORAGE_QUERY_IOCTL, query, sizeof query, answer.data(),
                                    static_cast<DWORD>(answer.size()), &got, nullptr);
    // Closed before `ok` is looked at, so the failure path releases the handle too.
    CloseHandle(h);
    if (!ok) return std::nullopt;
    // The buffer starts at full size; cutting it to the bytes written keeps the zero filling from
    // passing as part of the answer.
    answer.resize(got);
    return answer;
  }

  drives::native::Sizes sizes(const std::string& root) override { return drives::native::fs_sizes(root); }
  bool can_write(const std::string& root) override { return drives::native::can_write(root); }
  std::optional<json> read_marker(const std::string& root) override { return drives::_read_marker(root); }
  bool write_marker(const std::string& root, const json& data) override { return drives::_write_marker(root, data); }
  bool looks_like_card(const std::string& root, std::optional<std::int64_t> total) override {
    return drives::looks_like_card(root, total);
  }
};

// These compare the portable constants with the system's own at compile time, so a wrong value
// stops the build.
static_assert(STORAGE_QUERY_IOCTL == IOCTL_STORAGE_QUERY_PROPERTY);
static_assert(TYPE_REMOVABLE == DRIVE_REMOVABLE && TYPE_FIXED == DRIVE_FIXED);
static_assert(READ_ONLY_VOLUME_FLAG == FILE_READ_ONLY_VOLUME && FAIL_CRITICAL_ERRORS == SEM_FAILCRITICALERRORS);

}  // namespace

Api& system_api() {
  static SystemApi api;
  return api;
}

}  // namespace orvid::winvol
