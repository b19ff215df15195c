// Upload of the device's log folder tree during an update run; emptied as it goes through.
#pragma once
#include <cstdint>
#include <string>

// Sticky for one walk: set on the first failure, after which nothing more is deleted.
extern int32_t g_logUploadFailed;

void UploadLogFolder(const std::wstring& folder, const std::wstring& pattern);
