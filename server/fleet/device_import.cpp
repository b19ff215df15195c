#include "fleet/device_import.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include "fleet/devices.h"
#include "fleet/rollouts.h"

namespace qrv::server {

namespace {

// Enough lines per transaction that commits cost nothing next to hashing, few enough that an
// interrupted import keeps most of its work.
constexpr size_t kBatchLines = 2000;
constexpr char kRecordPrefix[] = "pbkdf2-sha256$";
// A first line naming the columns puts each device's group after its password's last comma.
constexpr char kGroupHeader[] = "serial,password,group";

struct Pending {
  size_t line = 0;
  DeviceRow row;
  std::string password;  // hashed into row.passwordHash, then wiped
  bool hashedHere = false;
  std::optional<std::string> group;  // a file with the group column: the device's group ("" none)
};

void Wipe(std::string* text) {
  OPENSSL_cleanse(text->data(), text->size());
  text->clear();
}

// Hashes the batch's passwords on `threads` threads, then puts the batch in one transaction.
bool Flush(Store& store, std::vector<Pending>* batch, unsigned threads, ImportReport* report) {
  std::atomic<size_t> next{0};
  auto work = [&] {
    for (size_t i; (i = next.fetch_add(1)) < batch->size();) {
      Pending& p = (*batch)[i];
      if (!p.password.empty()) {
        p.row.passwordHash = HashPassword(p.password);
        Wipe(&p.password);
      }
    }
  };
  std::vector<std::thread> workers;
  for (unsigned t = 1; t < threads; ++t) workers.emplace_back(work);
  work();
  for (std::thread& w : workers) w.join();

  std::vector<DeviceRow> rows;
  std::vector<std::pair<std::string, std::string>> groups;
  size_t hashed = 0;
  for (Pending& p : *batch) {
    if (p.row.passwordHash.empty()) {
      report->rejected.push_back("line " + std::to_string(p.line) + ": cannot hash the password");
      continue;
    }
    hashed += p.hashedHere ? 1 : 0;
    if (p.group) groups.emplace_back(p.row.serial, *p.group);
    rows.push_back(std::move(p.row));
  }
  batch->clear();
  if (!rows.empty() && !store.PutDevices(rows, &report->error)) {
    return false;
  }
  if (!groups.empty()) {
    // The devices were just stored, so one missing means another process removed it meanwhile.
    std::string missing;
    Wrote set = store.SetDeviceGroups(groups, &missing);
    if (!set.took()) {
      report->error = set.failed() ? "groups not stored: " + set.error() : "groups not stored: no " + missing;
      return false;
    }
  }
  report->hashed += hashed;
  report->stored += rows.size() - hashed;
  return true;
}

}  // namespace

ImportReport ImportDevices(Store& store, std::istream& csv, unsigned threads) {
  ImportReport report;
  threads = std::max(1u, threads);
  int64_t now =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  std::vector<Pending> batch;
  std::string line;
  bool grouped = false;
  for (size_t number = 1; std::getline(csv, line); ++number) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (number == 1 && line == kGroupHeader) {
      grouped = true;
      continue;
    }
    if (line.empty() || line[0] == '#') {
      Wipe(&line);
      continue;
    }
    auto reject = [&](const char* reason) {
      report.rejected.push_back("line " + std::to_string(number) + ": " + reason);
      Wipe(&line);
    };
    size_t comma = line.find(',');
    if (comma == std::string::npos) {
      reject("no comma between serial and password");
      continue;
    }
    std::string serial = line.substr(0, comma);
    std::optional<std::string> group;
    size_t last = line.rfind(',');
    if (grouped) {
      if (last == comma) {
        reject("no comma between password and group");
        continue;
      }
      group = line.substr(last + 1);
      if (!IsValidGroup(*group)) {
        reject("invalid group (allowed: none, or 1 to 32 of A-Z a-z 0-9 _ -)");
        continue;
      }
    }
    std::string secret = line.substr(comma + 1, grouped ? last - comma - 1 : std::string::npos);
    const bool storedHash = secret.rfind(kRecordPrefix, 0) == 0;
    // A stored hash tells nothing of its password's length.
    std::string why = WhyNotDeviceSerial(serial);
    if (why.empty() && !storedHash) {
      why = WhyNotDevicePassword(secret);
    }
    if (!why.empty()) {
      Wipe(&secret);
      reject(why.c_str());
      continue;
    }
    Pending p;
    p.line = number;
    p.row.serial = serial;
    p.row.createdMs = now;
    p.group = group;
    if (storedHash) {
      if (!IsPasswordRecord(secret)) {
        reject("malformed stored hash");
        continue;
      }
      p.row.passwordHash = std::move(secret);
    } else {
      p.password = std::move(secret);
      p.hashedHere = true;
    }
    Wipe(&line);
    batch.push_back(std::move(p));
    if (batch.size() >= kBatchLines && !Flush(store, &batch, threads, &report)) {
      return report;
    }
  }
  Flush(store, &batch, threads, &report);
  return report;
}

}  // namespace qrv::server
