// The console's markup: the one style sheet, the page frame, forms and the headers every page carries.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "http/reply.h"

namespace qrv::server {

extern const char kConsoleStyle[];

// Text made safe to stand in HTML, in element content and in quoted attributes alike.
std::string EscapeHtml(std::string_view text);

// Everything the pages need comes from this server; nothing else may load, run or frame them.
void PageHeaders(Reply* reply);
Reply Html(int status, std::string html);
Reply Redirect(const std::string& to);
Reply Plain(int status, std::string text);

std::string Document(const std::string& title, const std::string& body);
std::string CsrfField(const std::string& csrf);
// A one-button form posting `fields` (already escaped markup) to `action`.
std::string PostButton(const std::string& action, const std::string& csrf, const std::string& fields,
                       const std::string& label, const std::string& buttonClass = "");
std::string Hidden(const std::string& name, const std::string& value);
// A signed-in page: the header with its navigation (`active` marked) and sign-out, then `content`.
std::string Frame(const std::string& title, const std::string& active, const std::string& csrf,
                  const std::string& content);
// The store failed: 503 with Retry-After, and one line in the log naming the cause.
Reply StoreFailed(const std::string& cause);
// "1.5 MiB" and the like.
std::string Bytes(uint64_t bytes);
// A release id or count from a form: decimal digits only.
std::optional<int64_t> ParseId(const std::string& text);

}  // namespace qrv::server
