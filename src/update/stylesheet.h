// Copies the master report stylesheet into every report folder that carries one.
#pragma once
#include <cstddef>
#include <string>

namespace qrv {

void PropagateStylesheet();
void CopyStylesheetIntoSubfolders(const std::wstring& sourceFolder, const std::wstring& folderName);

// Folders and composed paths are held in buffers of this many wide characters, terminator
// included; a folder whose path does not fit is passed over with everything below it.
constexpr size_t kStylesheetPathUnits = 1024;

}  // namespace qrv
