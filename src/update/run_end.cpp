#include "update/run_end.h"

#include "platform/text.h"
#include "transport/server.h"

namespace qrv {

namespace {

std::wstring Reason(TextId message) {
  switch (message) {
    case kTextDownloadIncomplete1:
      return L"1";
    case kTextDownloadIncomplete2:
      return L"2";
    case kTextDownloadIncomplete3:
      return L"3";
    default:
      return FormatText(L"t%d", static_cast<int>(message));
  }
}

}  // namespace

std::wstring RunEndReportBody(const RunEnd& end) {
  switch (end.kind) {
    case RunEnd::Kind::kComplete:
      return L"outcome=complete";
    case RunEnd::Kind::kUpToDate:
      return L"outcome=uptodate";
    case RunEnd::Kind::kHandover:
      return L"outcome=handover";
    case RunEnd::Kind::kFailed:
      break;
  }
  return FormatText(L"outcome=failed&index=%d&reason=", end.index) + Reason(end.message);
}

void ReportRunEnd(HttpClient& client, const RunEnd& end) {
  client.ClearResponse();
  client.ClearParams();
  client.SetUrl(ServerUrl(L"/script/report.php"));
  client.AddParam(RunEndReportBody(end));
  static_cast<void>(client.Perform());
}

}  // namespace qrv
