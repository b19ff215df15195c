/*
 * Runs several HttpClient transfers on one libcurl multi handle, driven by the calling thread.
 * Start puts a slot's client on the multi handle, Drive moves the data, CollectEnded records
 * results, and Release frees the slot. Nothing moves between calls: transfers advance only inside
 * Drive, which WaitFor repeats. Each BeginTransfer is matched by one EndTransfer, and inFlight
 * tells whether that is still owed.
 */
#include "transport/transfer_pool.h"

#include "platform/text.h"

namespace qrv {

TransferPool::TransferPool(HttpClient& session, size_t slots) : session_(session) {
  // The clients first: the first one does libcurl's global set-up if nobody has yet.
  slots_.resize(slots);
  for (Slot& slot : slots_) {
    slot.client = std::make_unique<HttpClient>();
  }
  multi_ = curl_multi_init();
  if (multi_ != nullptr) {
    // One connection per transfer in flight, kept open for the next request of the slot.
    curl_multi_setopt(multi_, CURLMOPT_MAX_HOST_CONNECTIONS, static_cast<long>(slots));
    curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, static_cast<long>(slots));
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
  for (Slot& slot : slots_) {
    if (share_ != nullptr) {
      slot.client->ShareCookies(share_);
    }
    slot.client->SetProxy(proxy);
  }
}

TransferPool::~TransferPool() {
  // Order matters here: transfers leave the multi handle first, then every client leaves the
  // share, and only then are the share and the multi handle freed. The clients themselves go last,
  // with slots_.
  for (size_t i = 0; i < slots_.size(); ++i) {
    Release(static_cast<int>(i));
  }
  if (share_ != nullptr) {
    for (Slot& slot : slots_) {
      slot.client->ShareCookies(nullptr);
    }
    session_.ShareCookies(nullptr);
    curl_share_cleanup(share_);
  }
  if (multi_ != nullptr) {
    curl_multi_cleanup(multi_);
  }
}

int TransferPool::FreeSlot() const {
  for (size_t i = 0; i < slots_.size(); ++i) {
    if (!slots_[i].started) return static_cast<int>(i);
  }
  return -1;
}

void TransferPool::Start(int index) {
  Slot& slot = slots_[index];
  slot.started = true;
  slot.ended = false;
  slot.result = slot.client->BeginTransfer();
  // Without a multi handle the slot ends at once with an error, so WaitFor has nothing to wait for
  // and cannot loop on a Drive that does nothing.
  if (slot.result == CURLE_OK && multi_ == nullptr) {
    slot.result = CURLE_OUT_OF_MEMORY;
  }
  if (slot.result == CURLE_OK) {
    const CURLMcode added = curl_multi_add_handle(multi_, slot.client->handle());
    if (added != CURLM_OK) {
      slot.result = added == CURLM_OUT_OF_MEMORY ? CURLE_OUT_OF_MEMORY : CURLE_FAILED_INIT;
    }
  }
  if (slot.result != CURLE_OK) {
    slot.client->EndTransfer();
    slot.ended = true;
    return;
  }
  slot.inFlight = true;
}

void TransferPool::Settle(int index, CURLcode result) {
  // Release takes a running transfer off the multi handle first. Marking the slot started
  // afterwards keeps FreeSlot from handing it out until the caller releases it.
  Release(index);
  Slot& slot = slots_[index];
  slot.started = true;
  slot.ended = true;
  slot.result = result;
}

bool TransferPool::CollectEnded() {
  bool any = false;
  int queued = 0;
  while (CURLMsg* message = curl_multi_info_read(multi_, &queued)) {
    if (message->msg != CURLMSG_DONE) continue;
    for (Slot& slot : slots_) {
      if (!slot.inFlight || slot.client->handle() != message->easy_handle) continue;
      // The result is copied before the handle is removed, because libcurl's message does not
      // survive curl_multi_remove_handle.
      slot.result = message->data.result;
      curl_multi_remove_handle(multi_, slot.client->handle());
      slot.client->EndTransfer();
      slot.inFlight = false;
      slot.ended = true;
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
  while (slots_[index].started && !slots_[index].ended) {
    Drive(1000);
  }
}

void TransferPool::Release(int index) {
  Slot& slot = slots_[index];
  // A transfer that has ended was already taken off and cleaned up by CollectEnded, so only one in
  // flight needs it here. Releasing a free slot changes nothing.
  if (slot.inFlight) {
    curl_multi_remove_handle(multi_, slot.client->handle());
    slot.client->EndTransfer();
    slot.inFlight = false;
  }
  slot.started = false;
  slot.ended = false;
  slot.result = CURLE_OK;
}

}  // namespace qrv
