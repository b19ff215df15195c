#include "update/stylesheet.h"

#include <vector>

#include "platform/files.h"
#include "platform/text.h"

namespace {

constexpr wchar_t kStylesheetName[] = L"table.css";
// A 1023-unit path holds at most this many folder levels; deeper means a link loop.
constexpr int kMaxDepth = 512;

bool FitsUnits(const std::wstring& text) { return qrv::Utf16Length(text) <= kStylesheetPathUnits - 1; }

void CopyInto(const std::wstring& sourceFolder, const std::wstring& here) {
  const std::wstring from = qrv::FormatText(L"%s\\table.css", sourceFolder);
  const std::wstring to = qrv::FormatText(L"%s\\table.css", here);
  if (!FitsUnits(from) || !FitsUnits(to)) {
    return;
  }
  qrv::fs::CopyFileOver(from, to);
}

void CopyIntoSubfolders(const std::wstring& sourceFolder, const std::wstring& folderName, int depth) {
  std::wstring saved;
  if (!qrv::fs::GetCurrentDir(&saved) || !FitsUnits(saved)) {
    return;
  }
  if (folderName == L"." || folderName == L"..") {
    return;
  }
  if (depth > kMaxDepth) {
    return;
  }
  if (!qrv::fs::SetCurrentDir(folderName)) {
    return;
  }
  std::wstring here;
  if (!qrv::fs::GetCurrentDir(&here) || !FitsUnits(here)) {
    qrv::fs::SetCurrentDir(saved);
    return;
  }
  std::vector<qrv::fs::DirEntry> entries;
  if (qrv::fs::ListDirectory(L"*.*", &entries)) {
    for (const qrv::fs::DirEntry& entry : entries) {
      if (entry.isDirectory) {
        CopyIntoSubfolders(sourceFolder, entry.name, depth + 1);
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
  qrv::fs::SetCurrentDir(saved);
}

}  // namespace

void CopyStylesheetIntoSubfolders(const std::wstring& sourceFolder, const std::wstring& folderName) {
  CopyIntoSubfolders(sourceFolder, folderName, 0);
}

void PropagateStylesheet() {
  std::wstring current;
  if (qrv::fs::GetCurrentDir(&current)) {
    // At a drive root the current directory already ends in a backslash.
    const bool endsInSeparator = !current.empty() && current.back() == L'\\';
    const std::wstring sourceFolder = endsInSeparator ? current + L"Reports" : current + L"\\Reports";
    if (FitsUnits(sourceFolder)) {
      CopyStylesheetIntoSubfolders(sourceFolder, L"Reports");
    }
  }
  qrv::fs::CreateDir(L"AppData");
  qrv::fs::CreateDir(L"AppData\\VYR");
  qrv::fs::CreateDir(L"AppData\\VYR\\Reports");
  qrv::fs::CopyFileOver(L"Reports\\table.css", L"AppData\\VYR\\Reports\\table.css");
}
