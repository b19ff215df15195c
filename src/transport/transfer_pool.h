// Several exchanges with the server in flight at once, each on a client of its own with every
// setting a lone HttpClient has (time-outs, TLS, the session's proxy), over a few connections
// that carry the session's cookies. On a long link this is what keeps the round trips of many
// small requests from adding up.
//
//   TransferPool pool(session, 4);
//   const int slot = pool.FreeSlot();
//   HttpClient& client = pool.client(slot);
//   client.SetUrl(...); client.AddParam(...); client.SetResponseSink(...);
//   pool.Start(slot);
//   pool.WaitFor(slot);            // drives every transfer of the pool meanwhile
//   pool.result(slot); client.response(); client.responseStatus();
//   pool.Release(slot);            // the slot takes the next request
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
  // with every slot both ways, and the slots take its proxy.
  TransferPool(HttpClient& session, size_t slots);
  ~TransferPool();
  TransferPool(const TransferPool&) = delete;
  TransferPool& operator=(const TransferPool&) = delete;

  size_t slots() const { return slots_.size(); }
  // A slot with no transfer started since its last release, or -1.
  [[nodiscard]] int FreeSlot() const;
  // The slot's client: the request is set up on it before Start, the answer read from it after.
  HttpClient& client(int slot) { return *slots_[slot].client; }

  // Sends the request set up on the slot's client. A request the client refuses ends at once
  // with the client's code, as Perform would have.
  void Start(int slot);
  // Takes the slot as if its transfer had ended with `result`, without sending anything: for a
  // caller that already holds what the request would have brought.
  void Settle(int slot, CURLcode result);
  [[nodiscard]] bool Ended(int slot) const { return slots_[slot].ended; }
  // The libcurl result of the slot's ended transfer.
  [[nodiscard]] CURLcode result(int slot) const { return slots_[slot].result; }

  // Drives every transfer in flight until the slot's one has ended.
  void WaitFor(int slot);
  // Drives every transfer in flight for at most `milliseconds`, returning early once one ends.
  void Drive(int milliseconds);
  // Stops the slot's transfer if it is still in flight; the slot is free again.
  void Release(int slot);

 private:
  struct Slot {
    std::unique_ptr<HttpClient> client;
    bool started = false;
    bool inFlight = false;
    bool ended = false;
    CURLcode result = CURLE_OK;
  };
  // Takes the transfers libcurl reports ended; true when there was one.
  bool CollectEnded();

  HttpClient& session_;
  CURLM* multi_ = nullptr;
  CURLSH* share_ = nullptr;
  std::vector<Slot> slots_;
};

}  // namespace qrv
