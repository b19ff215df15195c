// Copies the master report stylesheet into every report folder that carries one.
#pragma once
#include <string>

void PropagateStylesheet();
void CopyStylesheetIntoSubfolders(const std::wstring& sourceFolder, const std::wstring& folderName);
