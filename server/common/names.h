// Checks on every piece of outside input that ends up naming something on disk.
#pragma once
#include <string>
#include <string_view>

namespace qrv::server {

// [A-Za-z0-9_-]{1,32}: safe as a file name and as a folder name as it stands.
bool IsValidSerial(std::string_view serial);

// One path component from a device: not empty, not "." or "..", no '/', '\\', ':', NUL or
// control character, at most 255 bytes.
bool IsSafeComponent(std::string_view name);

// A folder a device announces for its logs, '/'-separated and relative. Empty components
// ("a//b", a trailing '/') are dropped; everything else must pass IsSafeComponent, so absolute
// paths, drive letters, ".." and backslashes are refused. Gives false when refused, and the
// cleaned path (possibly empty: the log root) in `normalized` otherwise.
bool NormalizeLogDir(std::string_view dir, std::string* normalized);

}  // namespace qrv::server
