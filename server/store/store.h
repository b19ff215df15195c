// The server's shared state, one interface per concern (devices, releases, sessions and runs, the
// log index, the operator, groups, pins and rollouts), over an embedded backend (SQLite in the root) or a shared one
// (PostgreSQL). Every instance serving a fleet opens the same store, so any instance can answer
// any device. Code that needs one concern takes that interface alone.
#pragma once
#include <filesystem>
#include <memory>
#include <string>

#include "store/device_records.h"
#include "store/log_index.h"
#include "store/operator_auth.h"
#include "store/release_records.h"
#include "store/rollout_records.h"
#include "store/session_records.h"

namespace qrv::server {

// Thread-safe: one store serves every worker thread of an instance. Calls that can fail on the
// database's side return false or none and put the reason in `error` where they take one.
// The concerns are virtual bases so that an implementation can fill each with a class of its own.
class Store : public virtual DeviceRecords,
              public virtual ReleaseRecords,
              public virtual SessionRecords,
              public virtual LogIndex,
              public virtual OperatorAuth,
              public virtual RolloutRecords {
 public:
  // Whether the database answers a query; `error` says why not.
  virtual bool Ping(std::string* error) = 0;
};

// `database`: empty for SQLite in `root` (created with its schema when missing), or a
// "postgresql://" URL. Brings the schema up to date either way; none, with the reason, on failure.
// A root with a devices/ folder of per-device files (older roots) gets them imported into the
// store once; later changes to that folder are not read.
std::unique_ptr<Store> OpenStore(const std::filesystem::path& root, const std::string& database, std::string* error);

// The schema's version is the number of migrations applied. For tests of upgrades: opens with the
// schema brought only up to `version` (never down).
int LatestSchemaVersion();
std::unique_ptr<Store> OpenStoreAtVersion(const std::filesystem::path& root, const std::string& database, int version,
                                          std::string* error);

}  // namespace qrv::server
