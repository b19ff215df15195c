#include "update/stylesheet.h"

#include <vector>

#include "platform/files.h"
#include "platform/text.h"

namespace qrv {

namespace {

constexpr wchar_t kStylesheetName[] = L"table.css";

bool FitsUnits(const std::wstring& text) { return Utf16Length(text) <= kStylesheetPathUnits - 1; }

void CopyInto(const std::wstring& sourceFolder, const std::wstring& here) {
  const std::wstring from = FormatText(L"%s\\table.css", sourceFolder);
  const std::wstring to = FormatText(L"%s\\table.css", here);
  if (!FitsUnits(from) || !FitsUnits(to)) {
    return;
  }
  fs::CopyFileOver(from, to);
}

}  // namespace

void CopyStylesheetIntoSubfolders(const std::wstring& sourceFolder, const std::wstring& folderName) {
  std::wstring saved;
  if (!fs::GetCurrentDir(&saved) || !FitsUnits(saved)) {
    return;
  }
  if (folderName == L"." || folderName == L"..") {
    return;
  }
  std::wstring expected;
  if (!fs::GetFullPath(folderName, &expected)) {
    return;
  }
  if (!fs::SetCurrentDir(folderName)) {
    return;
  }
  const fs::CurrentDirGuard back(saved);
  // A link that leads out of the tree (or back up it) is passed over: nothing there is a report
  // folder, and a loop would never end.
  std::wstring here;
  if (!fs::GetCurrentDir(&here) || here != expected || !FitsUnits(here)) {
    return;
  }
  std::vector<fs::DirEntry> entries;
  if (fs::ListDirectory(L"*.*", &entries)) {
    for (const fs::DirEntry& entry : entries) {
      if (entry.isDirectory) {
        CopyStylesheetIntoSubfolders(sourceFolder, entry.name);
        continue;
      }
      // The master copy itself lies in the source folder.
      if (here == sourceFolder) {
        continue;
      }
      if (entry.name == kStylesheetName) {
        CopyInto(sourceFolder, here);
      }
    }
  }
}

void PropagateStylesheet() {
  std::wstring current;
  if (fs::GetCurrentDir(&current)) {
    // At a drive root the current directory already ends in a backslash.
    const bool endsInSeparator = !current.empty() && current.back() == L'\\';
    const std::wstring sourceFolder = endsInSeparator ? current + L"Reports" : current + L"\\Reports";
    if (FitsUnits(sourceFolder)) {
      CopyStylesheetIntoSubfolders(sourceFolder, L"Reports");
    }
  }
  fs::CreateDir(L"AppData");
  fs::CreateDir(L"AppData\\VYR");
  fs::CreateDir(L"AppData\\VYR\\Reports");
  fs::CopyFileOver(L"Reports\\table.css", L"AppData\\VYR\\Reports\\table.css");
}

}  // namespace qrv
