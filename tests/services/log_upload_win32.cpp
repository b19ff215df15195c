// The Windows side of the log upload suites: a drive letter mapped onto the card folder, so the
// log root is a drive root's "logs" as on a real card.
#include <windows.h>

#include <filesystem>
#include <string>

#include "services/log_upload_fixture.h"

namespace qrv::test {

namespace {
std::wstring g_mappedDrive;
std::wstring g_mappedTarget;
}  // namespace

std::wstring MapCardLogRoot(const std::filesystem::path& card) {
  const DWORD used = GetLogicalDrives();
  for (wchar_t letter = L'Q'; letter <= L'Z'; ++letter) {
    if ((used & (1u << (letter - L'A'))) != 0) {
      continue;
    }
    const std::wstring drive = std::wstring(1, letter) + L":";
    const std::wstring target = card.wstring();
    if (!DefineDosDeviceW(0, drive.c_str(), target.c_str())) {
      continue;
    }
    g_mappedDrive = drive;
    g_mappedTarget = target;
    return drive + L"\\logs";
  }
  return {};
}

void UnmapCardLogRoot() {
  if (g_mappedDrive.empty()) {
    return;
  }
  DefineDosDeviceW(DDD_REMOVE_DEFINITION | DDD_EXACT_MATCH_ON_REMOVE, g_mappedDrive.c_str(), g_mappedTarget.c_str());
  g_mappedDrive.clear();
  g_mappedTarget.clear();
}

}  // namespace qrv::test
