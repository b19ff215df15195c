#include "common/metrics.h"

#include <cstdio>

namespace qrv::server {

namespace {

std::string Number(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.6g", value);
  return text;
}

void Header(std::string* out, const char* name, const char* type, const char* help) {
  *out += std::string("# HELP ") + name + " " + help + "\n# TYPE " + name + " " + type + "\n";
}

}  // namespace

Metrics::Metrics() {
  for (std::string_view result : kLoginResults) {
    logins_[std::string(result)] = 0;
  }
  for (std::string_view reason : kRemovalReasons) {
    logRemovals_[std::string(reason)] = {0, 0};
  }
}

void Metrics::DeclareEndpoints(const std::vector<std::string>& endpoints) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const std::string& endpoint : endpoints) {
    durations_[endpoint];
  }
}

void Metrics::CountRequest(std::string_view endpoint, int status, uint64_t bytes, double seconds) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::string name(endpoint);
  ++requests_[{name, status}];
  Histogram& h = durations_[name];
  size_t bucket = 0;
  while (bucket < kBuckets.size() && seconds > kBuckets[bucket]) {
    ++bucket;
  }
  if (bucket < kBuckets.size()) {
    ++h.counts[bucket];
  }
  ++h.count;
  h.sum += seconds;
  sentBytes_ += bytes;
}

void Metrics::CountError(std::string_view reason) {
  std::lock_guard<std::mutex> lock(mutex_);
  ++errors_[std::string(reason)];
}

void Metrics::CountLogin(std::string_view result) {
  std::lock_guard<std::mutex> lock(mutex_);
  ++logins_[std::string(result)];
}

void Metrics::CountUpload(uint64_t bytes) {
  std::lock_guard<std::mutex> lock(mutex_);
  ++uploads_;
  uploadBytes_ += bytes;
}

void Metrics::CountLogRemoval(std::string_view reason, uint64_t bytes) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto& [files, total] = logRemovals_[std::string(reason)];
  ++files;
  total += bytes;
}

void Metrics::CountOutcome(std::string_view kind) {
  std::lock_guard<std::mutex> lock(mutex_);
  ++outcomes_[std::string(kind)];
}

std::string Metrics::Render(const std::string& gauges) const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::string out;
  Header(&out, "qrv_requests_total", "counter", "Requests answered, by endpoint and status (0: closed unanswered).");
  for (const auto& [key, count] : requests_) {
    out += "qrv_requests_total{endpoint=\"" + key.first + "\",status=\"" + std::to_string(key.second) + "\"} " +
           std::to_string(count) + "\n";
  }
  Header(&out, "qrv_request_duration_seconds", "histogram", "Time from a request's start to its answer's end.");
  for (const auto& [endpoint, h] : durations_) {
    uint64_t cumulative = 0;
    for (size_t i = 0; i < kBuckets.size(); ++i) {
      cumulative += h.counts[i];
      out += "qrv_request_duration_seconds_bucket{endpoint=\"" + endpoint + "\",le=\"" + Number(kBuckets[i]) + "\"} " +
             std::to_string(cumulative) + "\n";
    }
    out += "qrv_request_duration_seconds_bucket{endpoint=\"" + endpoint + "\",le=\"+Inf\"} " + std::to_string(h.count) +
           "\n";
    out += "qrv_request_duration_seconds_sum{endpoint=\"" + endpoint + "\"} " + Number(h.sum) + "\n";
    out += "qrv_request_duration_seconds_count{endpoint=\"" + endpoint + "\"} " + std::to_string(h.count) + "\n";
  }
  Header(&out, "qrv_sent_bytes_total", "counter", "Answer bytes sent.");
  out += "qrv_sent_bytes_total " + std::to_string(sentBytes_) + "\n";
  Header(&out, "qrv_logins_total", "counter", "File-list requests by login result.");
  for (const auto& [result, count] : logins_) {
    out += "qrv_logins_total{result=\"" + result + "\"} " + std::to_string(count) + "\n";
  }
  Header(&out, "qrv_uploads_total", "counter", "Log files stored.");
  out += "qrv_uploads_total " + std::to_string(uploads_) + "\n";
  Header(&out, "qrv_upload_bytes_total", "counter", "Bytes of log uploads received.");
  out += "qrv_upload_bytes_total " + std::to_string(uploadBytes_) + "\n";
  Header(&out, "qrv_log_removals_total", "counter", "Uploaded logs removed by this instance, by limit (age, quota).");
  for (const auto& [reason, counts] : logRemovals_) {
    out += "qrv_log_removals_total{reason=\"" + reason + "\"} " + std::to_string(counts.first) + "\n";
  }
  Header(&out, "qrv_log_removed_bytes_total", "counter", "Bytes of uploaded logs removed by this instance, by limit.");
  for (const auto& [reason, counts] : logRemovals_) {
    out += "qrv_log_removed_bytes_total{reason=\"" + reason + "\"} " + std::to_string(counts.second) + "\n";
  }
  Header(&out, "qrv_outcomes_total", "counter", "Runs' outcomes recorded by this instance, by kind.");
  for (const auto& [kind, count] : outcomes_) {
    out += "qrv_outcomes_total{kind=\"" + kind + "\"} " + std::to_string(count) + "\n";
  }
  Header(&out, "qrv_errors_total", "counter",
         "Answers with a server error, and connections closed unanswered, by reason (database, storage, server,"
         " unanswered).");
  for (const auto& [reason, count] : errors_) {
    out += "qrv_errors_total{reason=\"" + reason + "\"} " + std::to_string(count) + "\n";
  }
  return out + gauges;
}

}  // namespace qrv::server
