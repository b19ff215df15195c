// How a file-list run ended, told to our own server when its list answer asked for it
// ("X-Qrv-Features: outcome"), so a rollout can tell a card that took a release from one that
// did not. Any other server never hears of it.
#pragma once
#include <string>

#include "core/texts.h"
#include "transport/http_client.h"

namespace qrv {

constexpr char kOutcomeFeature[] = "outcome";

struct RunEnd {
  enum class Kind { kComplete, kUpToDate, kFailed, kHandover };
  Kind kind = Kind::kFailed;
  // kFailed: the record the run stopped at, or -1 when it stopped after the loop (the manifest).
  int index = -1;
  // kFailed: the message the run showed for it.
  TextId message = kTextUpdateFailed;
};

// "outcome=complete", ... or "outcome=failed&index=3&reason=t58": the download failures are
// named by their number (1, 2, 3), every other message by its text id.
std::wstring RunEndReportBody(const RunEnd& end);
// Posts the report on `client`; what the server answers changes nothing.
void ReportRunEnd(HttpClient& client, const RunEnd& end);

}  // namespace qrv
