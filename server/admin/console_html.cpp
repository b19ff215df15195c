#include "admin/console_html.h"

#include <cstdio>
#include <iterator>
#include <utility>

#include "common/log.h"

namespace qrv::server {

std::string EscapeHtml(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

const char kConsoleStyle[] =
    R"(:root{--ink:#1d2430;--mute:#5b6575;--line:#d9dee6;--bg:#f5f7fa;--accent:#1f5fbf;--warn:#a33b1f}
*{box-sizing:border-box}
body{margin:0;font:15px/1.45 system-ui,-apple-system,"Segoe UI",Roboto,"DejaVu Sans",sans-serif;color:var(--ink);background:var(--bg)}
header{display:flex;align-items:center;gap:24px;padding:12px 32px;background:#1d2430;color:#fff}
header strong{font-size:16px;letter-spacing:.02em}
header nav{display:flex;gap:4px;flex:1}
header nav a{color:#c9d3e3;text-decoration:none;padding:6px 12px;border-radius:6px}
header nav a.on,header nav a:hover{background:#34405a;color:#fff}
header form{margin:0}
header button{background:transparent;color:#c9d3e3;border:1px solid #4a5670}
main{max-width:1100px;margin:28px auto;padding:0 32px}
h1{font-size:22px;margin:0 0 16px}
h2{font-size:17px;margin:28px 0 10px}
table{width:100%;border-collapse:collapse;background:#fff;border:1px solid var(--line);border-radius:8px;overflow:hidden}
th,td{text-align:left;padding:9px 14px;border-bottom:1px solid var(--line);vertical-align:middle}
th{background:#eef1f6;font-weight:600;font-size:13px;color:var(--mute);text-transform:uppercase;letter-spacing:.03em}
tr:last-child td{border-bottom:0}
td.num,th.num{text-align:right;font-variant-numeric:tabular-nums}
td form{margin:0;display:inline}
button{font:inherit;font-size:14px;padding:6px 14px;border-radius:6px;border:1px solid var(--accent);background:var(--accent);color:#fff;cursor:pointer}
button.quiet{background:#fff;color:var(--accent)}
button.danger{background:#fff;color:var(--warn);border-color:var(--warn)}
input{font:inherit;padding:6px 10px;border:1px solid var(--line);border-radius:6px}
.badge{display:inline-block;padding:2px 10px;border-radius:999px;font-size:13px;font-weight:600;background:#dff3e4;color:#1c6b34}
.badge.off{background:#fbe4de;color:var(--warn)}
.notice{background:#e7f0fd;border:1px solid #b8cff3;padding:10px 14px;border-radius:8px;margin-bottom:18px}
.notice.bad{background:#fbe4de;border-color:#efb7a8}
.row{display:flex;gap:10px;align-items:center;margin:14px 0}
.mute{color:var(--mute)}
.login{max-width:360px;margin:12vh auto;background:#fff;border:1px solid var(--line);border-radius:10px;padding:28px}
.login input{width:100%;margin:6px 0 16px}
.login button{width:100%}
input.short{width:5em}
a{color:var(--accent)}
.badge+form{margin-left:10px}
table.facts{width:auto;min-width:480px}
table.facts th{text-transform:none;font-size:14px;letter-spacing:0;width:200px}
)";

// Everything the pages need comes from this server; nothing else may load, run or frame them.
void PageHeaders(Reply* reply) {
  reply->headers.emplace_back("Content-Security-Policy",
                              "default-src 'none'; style-src 'self'; form-action 'self'; frame-ancestors 'none'; "
                              "base-uri 'none'");
  reply->headers.emplace_back("X-Frame-Options", "DENY");
  reply->headers.emplace_back("X-Content-Type-Options", "nosniff");
  // "no-referrer" would make the browser send "Origin: null" with the console's own forms.
  reply->headers.emplace_back("Referrer-Policy", "same-origin");
}

Reply Html(int status, std::string html) {
  Reply reply;
  reply.status = status;
  reply.text = std::move(html);
  reply.contentType = "text/html; charset=utf-8";
  PageHeaders(&reply);
  return reply;
}

Reply Redirect(const std::string& to) {
  Reply reply;
  reply.status = 303;
  reply.headers.emplace_back("Location", to);
  PageHeaders(&reply);
  return reply;
}

Reply Plain(int status, std::string text) {
  Reply reply;
  reply.status = status;
  reply.text = std::move(text);
  PageHeaders(&reply);
  return reply;
}

std::string Document(const std::string& title, const std::string& body) {
  return "<!doctype html><html lang=en><head><meta charset=utf-8><meta name=viewport "
         "content=\"width=device-width\"><title>" +
         EscapeHtml(title) + " · qrv update server</title><link rel=stylesheet href=\"/console.css\"></head><body>" +
         body + "</body></html>";
}

std::string CsrfField(const std::string& csrf) {
  return "<input type=hidden name=csrf value=\"" + EscapeHtml(csrf) + "\">";
}

// A one-button form posting `fields` (already escaped markup) to `action`.
std::string PostButton(const std::string& action, const std::string& csrf, const std::string& fields,
                       const std::string& label, const std::string& buttonClass) {
  return "<form method=post action=\"" + EscapeHtml(action) + "\">" + CsrfField(csrf) + fields + "<button" +
         (buttonClass.empty() ? "" : " class=\"" + buttonClass + "\"") + ">" + EscapeHtml(label) + "</button></form>";
}

std::string Hidden(const std::string& name, const std::string& value) {
  return "<input type=hidden name=\"" + EscapeHtml(name) + "\" value=\"" + EscapeHtml(value) + "\">";
}

std::string Frame(const std::string& title, const std::string& active, const std::string& csrf,
                  const std::string& content) {
  std::string nav;
  for (auto [href, label] : {std::pair<const char*, const char*>{"/releases", "Releases"},
                             {"/rollout", "Rollout"},
                             {"/devices", "Devices"}}) {
    nav += std::string("<a href=\"") + href + "\"" + (active == href ? " class=on" : "") + ">" + label + "</a>";
  }
  return Document(title, "<header><strong>qrv update server</strong><nav>" + nav + "</nav>" +
                             PostButton("/logout", csrf, "", "Sign out") + "</header><main><h1>" + EscapeHtml(title) +
                             "</h1>" + content + "</main>");
}

std::string Bytes(uint64_t bytes) {
  const char* units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
  double value = static_cast<double>(bytes);
  size_t unit = 0;
  while (value >= 1024 && unit + 1 < std::size(units)) {
    value /= 1024;
    ++unit;
  }
  char text[32];
  std::snprintf(text, sizeof text, unit == 0 ? "%.0f %s" : "%.1f %s", value, units[unit]);
  return text;
}

Reply StoreFailed(const std::string& cause) {
  LogLine("console: the database failed: " + cause);
  return RetryLater(Plain(503, "The database does not answer; try again in a moment.\n"));
}

std::optional<int64_t> ParseId(const std::string& text) {
  if (text.empty() || text.size() > 18 || text.find_first_not_of("0123456789") != std::string::npos) {
    return std::nullopt;
  }
  return std::stoll(text);
}

}  // namespace qrv::server
