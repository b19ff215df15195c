#include <thread>

#include "store/sql.h"

namespace qrv::server::sql {

namespace {

// Between attempts to reach a database that went away: soon at first, then no busier than this.
constexpr std::chrono::milliseconds kFirstPause{50};
constexpr std::chrono::milliseconds kLongestPause{1000};

}  // namespace

Pool::Lease Pool::Acquire(std::string* error, bool fresh) {
  {
    std::unique_lock<std::mutex> lock(mutex_);
    returned_.wait(lock, [this] { return !idle_.empty() || lent_ < limit_; });
    ++lent_;
  }
  // Idle connections the database ended meanwhile are closed here instead of failing a statement;
  // a fresh connection takes an idle one's place, so the pool stays within its limit.
  for (std::unique_ptr<Connection> idle; (idle = TakeIdle());) {
    if (!fresh && !idle->Lost()) {
      return Lease(this, std::move(idle));
    }
    if (fresh) break;
  }
  std::string reason;
  std::unique_ptr<Connection> connection = open_(&reason);
  if (!connection && error) {
    *error = reason;
  }
  return Lease(this, std::move(connection));
}

bool Pool::Read(const Work& read, std::string* error) {
  return Retry(
      [&](Connection& db, std::string* why) {
        if (read(db, why)) return Outcome::kDone;
        return db.Lost() ? Outcome::kLost : Outcome::kFailed;
      },
      true, error);
}

bool Pool::Write(const Work& body, std::string* error) {
  constexpr char kUnknown[] = "connection lost while committing, the change may or may not have been made: ";
  // A transaction whose commit was cut off: asked after first, before anything runs again.
  std::string cutOff;
  return Retry(
      [&](Connection& db, std::string* why) {
        if (!cutOff.empty()) {
          std::optional<bool> committed;
          if (!db.Committed(cutOff, &committed, why)) return db.Lost() ? Outcome::kLost : Outcome::kFailed;
          if (!committed) {
            // The ended session may still be rolling back: asked again while the window lasts.
            *why = kUnknown + std::string("the database cannot tell yet");
            return Outcome::kLost;
          }
          if (*committed) return Outcome::kDone;
          cutOff.clear();
        }
        if (!db.Begin(why) || !body(db, why)) {
          if (db.Lost()) return Outcome::kLost;
          db.Rollback();
          return Outcome::kFailed;
        }
        if (db.Commit(why)) return Outcome::kDone;
        if (!db.Lost()) {
          db.Rollback();
          return Outcome::kFailed;
        }
        cutOff = db.TransactionId();
        if (cutOff.empty()) {
          *why = kUnknown + *why;
          return Outcome::kFailed;
        }
        return Outcome::kLost;
      },
      false, error);
}

// The first attempt takes a pooled connection, every later one a fresh connection; attempts after
// the second pause first, so a database that is down is not hammered.
bool Pool::Retry(const std::function<Outcome(Connection&, std::string*)>& attempt, bool againOnFailure,
                 std::string* error) {
  auto deadline = std::chrono::steady_clock::now() + reconnectWindow_;
  std::chrono::milliseconds pause = kFirstPause;
  std::string why;
  for (int tries = 0;; ++tries) {
    if (tries >= 2) {
      if (std::chrono::steady_clock::now() + pause > deadline) break;
      std::this_thread::sleep_for(pause);
      pause = std::min(2 * pause, kLongestPause);
    }
    why.clear();
    Lease db = Acquire(&why, tries > 0);
    if (!db) {
      continue;
    }
    Outcome outcome = attempt(*db, &why);
    if (outcome == Outcome::kDone) {
      return true;
    }
    // Whatever failed on it, this connection is not lent again.
    db.Drop();
    if (outcome == Outcome::kFailed && (!againOnFailure || tries > 0)) break;
  }
  if (error) {
    *error = why;
  }
  return false;
}

std::unique_ptr<Connection> Pool::TakeIdle() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (idle_.empty()) {
    return nullptr;
  }
  std::unique_ptr<Connection> connection = std::move(idle_.back());
  idle_.pop_back();
  return connection;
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
