// Several exchanges with the server in flight at once, each on a client of its own with every
// setting a lone HttpClient has (time-outs, TLS, the session's proxy), over a few connections
// that carry the session's cookies. On a long link this is what keeps the round trips of many
// small requests from adding up.
//
//   TransferPool pool(session, 4);
//   const int lane = pool.FreeLane();
//   HttpClient& client = pool.client(lane);
//   client.SetUrl(...); client.AddParam(...); client.SetResponseSink(...);
//   pool.Start(lane);
//   pool.WaitFor(lane);            // drives every transfer of the pool meanwhile
//   pool.result(lane); client.response(); client.responseStatus();
//   pool.Release(lane);            // the lane takes the next request
#pragma once
#include <cstddef>
#include <memory>
#include <vector>

#include <curl/curl.h>

#include "transport/http_client.h"

namespace qrv {

class TransferPool {
 public:
  // `session` keeps its own handle and requests; while the pool lives its cookies are shared
  // with every lane both ways, and the lanes take its proxy.
  TransferPool(HttpClient& session, size_t lanes);
  ~TransferPool();
  TransferPool(const TransferPool&) = delete;
  TransferPool& operator=(const TransferPool&) = delete;

  // A lane is free (no transfer since its last release), in flight, or ended with a result.
  enum class LaneState { kFree, kInFlight, kEnded };

  size_t lanes() const { return lanes_.size(); }
  // A free lane, or -1.
  [[nodiscard]] int FreeLane() const;
  [[nodiscard]] LaneState state(int lane) const { return lanes_[lane].state; }
  // The lane's client: the request is set up on it before Start, the answer read from it after.
  HttpClient& client(int lane) { return *lanes_[lane].client; }

  // Sends the request set up on the lane's client. A request the client refuses ends at once
  // with the client's code, as Perform would have.
  void Start(int lane);
  // Takes the lane as if its transfer had ended with `result`, without sending anything: for a
  // caller that already holds what the request would have brought.
  void Settle(int lane, CURLcode result);
  [[nodiscard]] bool Ended(int lane) const { return lanes_[lane].state == LaneState::kEnded; }
  // The libcurl result of the lane's ended transfer.
  [[nodiscard]] CURLcode result(int lane) const { return lanes_[lane].result; }
  // In flight with the head of its answer in: the server has taken the request.
  [[nodiscard]] bool Answering(int lane) const;

  // Drives every transfer in flight until the lane's one has ended.
  void WaitFor(int lane);
  // Drives every transfer in flight for at most `milliseconds`, returning early once one ends.
  void Drive(int milliseconds);
  // Stops the lane's transfer if it is still in flight; the lane is free again.
  void Release(int lane);

 private:
  struct Lane {
    std::unique_ptr<HttpClient> client;
    LaneState state = LaneState::kFree;
    CURLcode result = CURLE_OK;
  };
  // Takes the transfers libcurl reports ended; true when there was one.
  bool CollectEnded();

  HttpClient& session_;
  CURLM* multi_ = nullptr;
  CURLSH* share_ = nullptr;
  std::vector<Lane> lanes_;
};

}  // namespace qrv
