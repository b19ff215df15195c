// The Windows side of the log upload suites: a drive letter mapped onto the card folder, so the
// log root is a drive root's "logs" as on a real card.
#include <windows.h>

#include <filesystem>
#include <string>

#include "services/log_upload_fixture.h"

namespace qrv::test {

void UnmapCardLogRoot();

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
    return {};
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
