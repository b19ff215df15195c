// What a read found: the value, nothing (it is not there), or a failure to find out (the database
// or the shared folder did not answer), with the reason. "Not there" and "could not tell" are never
// the same answer, so an outage can never pass for a missing device or file.
#pragma once
#include <optional>
#include <string>
#include <utility>

namespace qrv::server {

template <typename T>
class Found {
 public:
  static Found Of(T value) { return Found(std::move(value), {}); }
  static Found Missing() { return Found(std::nullopt, {}); }
  static Found Failure(std::string why) { return Found(std::nullopt, why.empty() ? "failed" : std::move(why)); }

  bool ok() const { return value_.has_value(); }
  bool missing() const { return !value_ && error_.empty(); }
  bool failed() const { return !error_.empty(); }
  // Only when ok().
  const T& operator*() const { return *value_; }
  T& operator*() { return *value_; }
  const T* operator->() const { return &*value_; }
  T* operator->() { return &*value_; }
  // Why it failed; empty unless failed().
  const std::string& error() const { return error_; }

 private:
  Found(std::optional<T> value, std::string error) : value_(std::move(value)), error_(std::move(error)) {}
  std::optional<T> value_;
  std::string error_;
};

// What a write did: it took, it found nothing to change (an unknown device, a session already
// ended, a release kept), or it failed, with the reason.
class Wrote {
 public:
  static Wrote Took() { return Wrote(kTook, {}); }
  static Wrote Nothing() { return Wrote(kNothing, {}); }
  static Wrote Failure(std::string why) { return Wrote(kFailed, why.empty() ? "failed" : std::move(why)); }

  bool took() const { return state_ == kTook; }
  bool nothing() const { return state_ == kNothing; }
  bool failed() const { return state_ == kFailed; }
  const std::string& error() const { return error_; }

 private:
  enum State { kTook, kNothing, kFailed };
  Wrote(State state, std::string error) : state_(state), error_(std::move(error)) {}
  State state_;
  std::string error_;
};

}  // namespace qrv::server
