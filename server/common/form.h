// Form bodies and cookies as the updater sends them.
#pragma once
#include <map>
#include <string>
#include <string_view>

namespace qrv::server {

// ASCII letters compared without their case, as header names and tokens are.
bool EqualsNoCase(std::string_view a, std::string_view b);

// Decodes %XX escapes. The updater escapes only '&', '=', '+' and '%' inside values, so '+' is
// a plus sign here, not a space; a '%' not followed by two hex digits is kept as it is.
std::string PercentDecode(std::string_view text);

// name=value fields joined by '&'; the first occurrence of a name wins.
std::map<std::string, std::string> ParseForm(std::string_view body);

// True for a multipart/* media type (any case, any parameters): never a form body here.
bool IsMultipart(std::string_view contentType);

// The value of cookie `name` in a Cookie header, or empty.
std::string CookieValue(std::string_view header, std::string_view name);

// Escapes every byte outside [A-Za-z0-9._~-] so a file name can stand in a URL path.
std::string PercentEncodePathSegment(std::string_view text);

}  // namespace qrv::server
