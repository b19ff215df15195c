#include "store/sql.h"

namespace qrv::server::sql {

Pool::Lease Pool::Acquire(std::string* error) {
  std::unique_lock<std::mutex> lock(mutex_);
  returned_.wait(lock, [this] { return !idle_.empty() || lent_ < limit_; });
  ++lent_;
  if (!idle_.empty()) {
    std::unique_ptr<Connection> connection = std::move(idle_.back());
    idle_.pop_back();
    return Lease(this, std::move(connection));
  }
  lock.unlock();
  std::string reason;
  std::unique_ptr<Connection> connection = open_(&reason);
  if (!connection) {
    if (error) *error = reason;
    return Lease(this, nullptr);
  }
  return Lease(this, std::move(connection));
}

void Pool::Return(std::unique_ptr<Connection> connection) {
  std::lock_guard<std::mutex> lock(mutex_);
  --lent_;
  if (connection && connection->Healthy()) {
    idle_.push_back(std::move(connection));
  }
  returned_.notify_one();
}

}  // namespace qrv::server::sql
