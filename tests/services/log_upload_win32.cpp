// The Windows side of the log upload suites: a drive letter mapped onto the card folder, so the
// log root is a drive root's "logs" as on a real card.
#include <windows.h>
#include <winioctl.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "services/log_upload_fixture.h"

namespace qrv::test {

void UnmapCardLogRoot();

namespace {
std::wstring g_mappedDrive;
std::wstring g_mappedTarget;
bool g_mappedByWine = false;

// Wine keeps its drives as links in the prefix's dosdevices folder and never consults a
// DefineDosDevice mapping for file names; its mount manager makes such a link, as winecfg does.
// The request is Wine's own (include/ddk/mountmgr.h of Wine 5 and later).
struct WineUnixDrive {
  ULONG size;
  ULONG type;
  ULONG fsType;
  DWORD serial;
  ULONGLONG unixDev;
  WCHAR letter;
  USHORT mountPointOffset;
  USHORT deviceOffset;
  USHORT labelOffset;
};
constexpr DWORD kDefineUnixDrive = CTL_CODE('m', 32, METHOD_BUFFERED, FILE_READ_ACCESS | FILE_WRITE_ACCESS);

// Points Wine's drive `letter` at `unixPath`, or removes the drive when `unixPath` is null.
bool WineDefineDrive(wchar_t letter, const char* unixPath) {
  HANDLE manager = CreateFileW(L"\\\\.\\MountPointManager", GENERIC_READ | GENERIC_WRITE,
                               FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
  if (manager == INVALID_HANDLE_VALUE) return false;
  const size_t pathBytes = unixPath == nullptr ? 0 : std::strlen(unixPath) + 1;
  std::vector<unsigned char> request(sizeof(WineUnixDrive) + pathBytes, 0);
  auto* drive = reinterpret_cast<WineUnixDrive*>(request.data());
  drive->size = static_cast<ULONG>(request.size());
  drive->type = DRIVE_FIXED;
  drive->letter = static_cast<WCHAR>(towlower(letter));
  if (unixPath != nullptr) {
    drive->mountPointOffset = sizeof(WineUnixDrive);
    std::memcpy(request.data() + sizeof(WineUnixDrive), unixPath, pathBytes);
  }
  DWORD returned = 0;
  const bool ok = DeviceIoControl(manager, kDefineUnixDrive, request.data(), static_cast<DWORD>(request.size()),
                                  nullptr, 0, &returned, nullptr) != FALSE;
  CloseHandle(manager);
  return ok;
}

// The card folder's Unix path when this runs under Wine, else empty.
std::string WineUnixPath(const std::wstring& folder) {
  using UnixFileName = char*(CDECL*)(const WCHAR*);
  const auto toUnix = reinterpret_cast<UnixFileName>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32"), "wine_get_unix_file_name")));
  if (toUnix == nullptr) return {};
  char* path = toUnix(folder.c_str());
  if (path == nullptr) return {};
  std::string unixPath(path);
  HeapFree(GetProcessHeap(), 0, path);
  return unixPath;
}
}  // namespace

std::wstring MapCardLogRoot(const std::filesystem::path& card) {
  const DWORD used = GetLogicalDrives();
  for (wchar_t letter = L'Q'; letter <= L'Z'; ++letter) {
    if ((used & (1u << (letter - L'A'))) != 0) {
      continue;
    }
    const std::wstring drive = std::wstring(1, letter) + L":";
    // The plain form is what Windows takes; the raw NT form is what Wine resolves.
    const std::wstring plain = card.wstring();
    const std::wstring raw = L"\\??\\" + plain;
    const struct {
      DWORD flags;
      const std::wstring& target;
    } tries[] = {{0, plain}, {DDD_RAW_TARGET_PATH, raw}};
    for (const auto& attempt : tries) {
      if (!DefineDosDeviceW(attempt.flags, drive.c_str(), attempt.target.c_str())) {
        continue;
      }
      g_mappedDrive = drive;
      g_mappedTarget = attempt.target;
      if (GetFileAttributesW((drive + L"\\").c_str()) != INVALID_FILE_ATTRIBUTES) {
        return drive + L"\\logs";
      }
      UnmapCardLogRoot();
    }
    const std::string unixPath = WineUnixPath(card.wstring());
    if (!unixPath.empty() && WineDefineDrive(letter, unixPath.c_str())) {
      g_mappedDrive = drive;
      g_mappedByWine = true;
      if (GetFileAttributesW((drive + L"\\").c_str()) != INVALID_FILE_ATTRIBUTES) {
        return drive + L"\\logs";
      }
      UnmapCardLogRoot();
    }
    return {};
  }
  return {};
}

void UnmapCardLogRoot() {
  if (g_mappedDrive.empty()) {
    return;
  }
  if (g_mappedByWine) {
    WineDefineDrive(g_mappedDrive[0], nullptr);
    g_mappedByWine = false;
    g_mappedDrive.clear();
    return;
  }
  DefineDosDeviceW(DDD_REMOVE_DEFINITION | DDD_EXACT_MATCH_ON_REMOVE, g_mappedDrive.c_str(), g_mappedTarget.c_str());
  g_mappedDrive.clear();
  g_mappedTarget.clear();
}

}  // namespace qrv::test
