#include "transport/transfer_pool.h"

#include "platform/text.h"

namespace qrv {

TransferPool::TransferPool(HttpClient& session, size_t lanes) : session_(session) {
  // The clients first: the first one does libcurl's global set-up if nobody has yet.
  lanes_.resize(lanes);
  for (Lane& lane : lanes_) {
    lane.client = std::make_unique<HttpClient>();
  }
  multi_ = curl_multi_init();
  if (multi_ != nullptr) {
    // One connection per transfer in flight, kept open for the next request of the lane.
    curl_multi_setopt(multi_, CURLMOPT_MAX_HOST_CONNECTIONS, static_cast<long>(lanes));
    curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, static_cast<long>(lanes));
  }
  share_ = curl_share_init();
  if (share_ != nullptr && curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_COOKIE) != CURLSHE_OK) {
    curl_share_cleanup(share_);
    share_ = nullptr;
  }
  // The pool runs on one thread, so the share needs no locks.
  if (share_ != nullptr) {
    session_.ShareCookies(share_);
  }
  const std::wstring proxy = Utf8ToWide(session_.proxy());
  for (Lane& lane : lanes_) {
    if (share_ != nullptr) {
      lane.client->ShareCookies(share_);
    }
    lane.client->SetProxy(proxy);
  }
}

TransferPool::~TransferPool() {
  for (size_t i = 0; i < lanes_.size(); ++i) {
    Release(static_cast<int>(i));
  }
  if (share_ != nullptr) {
    for (Lane& lane : lanes_) {
      lane.client->ShareCookies(nullptr);
    }
    session_.ShareCookies(nullptr);
    curl_share_cleanup(share_);
  }
  if (multi_ != nullptr) {
    curl_multi_cleanup(multi_);
  }
}

int TransferPool::FreeLane() const {
  for (size_t i = 0; i < lanes_.size(); ++i) {
    if (lanes_[i].state == LaneState::kFree) return static_cast<int>(i);
  }
  return -1;
}

void TransferPool::Start(int index) {
  Lane& lane = lanes_[index];
  lane.state = LaneState::kEnded;
  lane.result = lane.client->BeginTransfer();
  if (lane.result == CURLE_OK && multi_ == nullptr) {
    lane.result = CURLE_OUT_OF_MEMORY;
  }
  if (lane.result == CURLE_OK) {
    const CURLMcode added = curl_multi_add_handle(multi_, lane.client->handle());
    if (added != CURLM_OK) {
      lane.result = added == CURLM_OUT_OF_MEMORY ? CURLE_OUT_OF_MEMORY : CURLE_FAILED_INIT;
    }
  }
  if (lane.result != CURLE_OK) {
    lane.client->EndTransfer();
    return;
  }
  lane.state = LaneState::kInFlight;
}

void TransferPool::Settle(int index, CURLcode result) {
  Release(index);
  Lane& lane = lanes_[index];
  lane.state = LaneState::kEnded;
  lane.result = result;
}

bool TransferPool::Answering(int index) const {
  return lanes_[index].state == LaneState::kInFlight && lanes_[index].client->responseStatus() != 0;
}

bool TransferPool::CollectEnded() {
  bool any = false;
  int queued = 0;
  while (CURLMsg* message = curl_multi_info_read(multi_, &queued)) {
    if (message->msg != CURLMSG_DONE) continue;
    for (Lane& lane : lanes_) {
      if (lane.state != LaneState::kInFlight || lane.client->handle() != message->easy_handle) continue;
      lane.result = message->data.result;
      curl_multi_remove_handle(multi_, lane.client->handle());
      lane.client->EndTransfer();
      lane.state = LaneState::kEnded;
      any = true;
      break;
    }
  }
  return any;
}

void TransferPool::Drive(int milliseconds) {
  if (multi_ == nullptr) return;
  int running = 0;
  curl_multi_perform(multi_, &running);
  // Polling is skipped when something has just ended, so the caller can react at once, and when
  // nothing is running, as there would be nothing to wait for.
  if (CollectEnded() || running == 0) return;
  curl_multi_poll(multi_, nullptr, 0, milliseconds, nullptr);
  curl_multi_perform(multi_, &running);
  CollectEnded();
}

void TransferPool::WaitFor(int index) {
  // Time-outs are the handles' own (connect, stall); libcurl ends a transfer that breaks them.
  while (lanes_[index].state == LaneState::kInFlight) {
    Drive(1000);
  }
}

void TransferPool::Release(int index) {
  Lane& lane = lanes_[index];
  if (lane.state == LaneState::kInFlight) {
    curl_multi_remove_handle(multi_, lane.client->handle());
    lane.client->EndTransfer();
  }
  lane.state = LaneState::kFree;
  lane.result = CURLE_OK;
}

}  // namespace qrv
