// Counters an operator's dashboard scrapes, in the Prometheus text format.
#pragma once
#include <array>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qrv::server {

// "throttled": not tried, the address having spent its refused logins.
inline constexpr std::array<std::string_view, 3> kLoginResults = {"ok", "refused", "throttled"};
inline constexpr std::array<std::string_view, 2> kRemovalReasons = {"age", "quota"};

class Metrics {
 public:
  // Every label value known in advance starts at 0, so that increase() sees the first event.
  Metrics();
  // The endpoints whose answer times are charted, present before their first request.
  void DeclareEndpoints(const std::vector<std::string>& endpoints);
  // `endpoint`: the script or folder's short name; status 0 means closed without an answer.
  void CountRequest(std::string_view endpoint, int status, uint64_t bytes, double seconds);
  // `result`: one of kLoginResults.
  void CountLogin(std::string_view result);
  void CountUpload(uint64_t bytes);
  // A 5xx answer or a connection closed unanswered; `reason`: "database", "storage" (the shared
  // folder), "server" (any other) or "unanswered".
  void CountError(std::string_view reason);
  // An uploaded log removed by the limits; `reason`: one of kRemovalReasons.
  void CountLogRemoval(std::string_view reason, uint64_t bytes);
  // A run's outcome recorded by this instance; `kind` as report.php takes it.
  void CountOutcome(std::string_view kind);
  // Every series, then `gauges` (the lines of the store's figures) as they stand.
  std::string Render(const std::string& gauges) const;

 private:
  static constexpr std::array<double, 11> kBuckets = {0.001, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 10};
  struct Histogram {
    std::array<uint64_t, kBuckets.size()> counts{};  // each bucket alone; summed when written
    uint64_t count = 0;
    double sum = 0;
  };

  mutable std::mutex mutex_;
  std::map<std::pair<std::string, int>, uint64_t> requests_;
  std::map<std::string, Histogram> durations_;
  std::map<std::string, uint64_t> logins_;
  uint64_t sentBytes_ = 0;
  uint64_t uploads_ = 0;
  uint64_t uploadBytes_ = 0;
  // Every reason from the start, so a rate over the first errors after a start is right.
  std::map<std::string, uint64_t> errors_ = {{"database", 0}, {"server", 0}, {"storage", 0}, {"unanswered", 0}};
  std::map<std::string, std::pair<uint64_t, uint64_t>> logRemovals_;  // files, bytes by reason
  std::map<std::string, uint64_t> outcomes_ = {{"complete", 0}, {"failed", 0}, {"handover", 0}, {"uptodate", 0}};
};

}  // namespace qrv::server
