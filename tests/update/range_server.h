// A loopback update server for resume tests: files answered whole or from a range, cut off
// mid-answer on request, down and back on the same port.
#pragma once
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "support/loopback_server.h"
#include "update/update_harness.h"

namespace qrv::test {

// get.php answers "BF" + the file of the index asked for; a "Range: bytes=N-" is honoured with
// 206 and the answer from N on, unless the server is told to ignore ranges. A scripted cut drops
// the connection once the answer reaches a given offset. It counts the content bytes it sent.
class RangeServer {
 public:
  explicit RangeServer(std::vector<ServedFile> files) {
    Serve(std::move(files));
    Listen(0);
  }

  // Connections are refused until ComeBack, which listens on the same port again.
  void GoDown() { server_.reset(); }
  bool ComeBack() { return Listen(port_); }

  void Serve(std::vector<ServedFile> files) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->list = ListAnswerFor(files);
    state_->files = std::move(files);
  }
  void SetList(const std::string& list) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->list = list;
  }
  // The bytes sent for `index` from now on, whatever the list says.
  void ServeContent(int index, const std::string& content) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->files[index].content = content;
  }
  void IgnoreRanges() {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->honourRange = false;
  }
  // How a range is answered instead of honoured: not the asked piece.
  enum class Refusal { kNone, k416Page, kErrorPage200, kWrongRange };
  void RefuseRanges(Refusal refusal) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->refusal = refusal;
  }
  // The list answer says the server takes the resume point as the form field "from".
  void OfferResumeField() {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->offerField = true;
  }
  // The "from" field of every request for `index`, in order ("" for none).
  std::vector<std::string> FromFields(int index) const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->fromFields[index];
  }
  // The next answer for `index` that reaches answer offset `at` is cut off there.
  void CutOnce(int index, size_t at) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->cuts.emplace_back(index, at);
  }
  size_t ContentServed(int index) const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->served[index];
  }
  // The Range header of every request for `index`, in order ("" for none).
  std::vector<std::string> Ranges(int index) const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->ranges[index];
  }
  void ClearRequests() {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->ranges.clear();
    state_->fromFields.clear();
  }
  std::wstring BaseUrlW() const { return L"http://127.0.0.1:" + std::to_wstring(port_); }

 private:
  struct State {
    std::mutex mutex;
    std::string list;
    std::vector<ServedFile> files;
    bool honourRange = true;
    Refusal refusal = Refusal::kNone;
    bool offerField = false;
    std::map<int, std::vector<std::string>> fromFields;
    std::vector<std::pair<int, size_t>> cuts;
    std::map<int, size_t> served;
    std::map<int, std::vector<std::string>> ranges;

    Reply File(const RecordedRequest& request) {
      const int index = std::stoi(request.Field("f"));
      std::lock_guard<std::mutex> lock(mutex);
      if (index < 0 || static_cast<size_t>(index) >= files.size()) return Reply{200, ""};
      const std::string answer = "BF" + files[index].content;
      std::string range = request.Header("Range");
      ranges[index].push_back(range);
      const std::string from = request.Field("from");
      fromFields[index].push_back(from);
      if (offerField && !from.empty()) range = "bytes=" + from + "-";
      size_t start = 0;
      Reply reply{200, answer};
      const bool asked = range.rfind("bytes=", 0) == 0 && range.back() == '-';
      if (asked && refusal == Refusal::k416Page) {
        Reply refused{416, "<html>Range Not Satisfiable</html>\r\n", "text/html"};
        refused.headers.emplace_back("Content-Range", "bytes */" + std::to_string(answer.size()));
        return refused;
      }
      if (asked && refusal == Refusal::kErrorPage200) return Reply{200, "<html>try later</html>", "text/html"};
      if (asked && refusal == Refusal::kWrongRange) {
        // The piece from the start, labelled as it is: not the one asked for.
        Reply other{206, answer.substr(0, 1000)};
        other.headers.emplace_back("Content-Range", "bytes 0-999/" + std::to_string(answer.size()));
        return other;
      }
      if (honourRange && asked) {
        start = std::stoul(range.substr(6));
        reply = Reply{206, answer.substr(start)};
        reply.headers.emplace_back("Content-Range", "bytes " + std::to_string(start) + "-" +
                                                        std::to_string(answer.size() - 1) + "/" +
                                                        std::to_string(answer.size()));
      }
      size_t end = answer.size();
      for (auto cut = cuts.begin(); cut != cuts.end(); ++cut) {
        if (cut->first == index && cut->second > start && cut->second < end) {
          end = cut->second;
          reply.cutAfter = end - start;
          cuts.erase(cut);
          break;
        }
      }
      served[index] += end - std::max<size_t>(start, 2);
      return reply;
    }
  };

  bool Listen(int port) {
    server_ = std::make_unique<LoopbackServer>(port);
    if (!server_->running()) return false;
    port_ = server_->port();
    server_->Handle("/script/update.php", [state = state_](const RecordedRequest&) {
      std::lock_guard<std::mutex> lock(state->mutex);
      Reply reply{200, state->list};
      if (state->offerField) reply.headers.emplace_back("X-Qrv-Features", "outcome, Resume");
      return reply;
    });
    server_->Handle("/script/get.php",
                    [state = state_](const RecordedRequest& request) { return state->File(request); });
    server_->Answer("/script/logsetdir.php", Reply{200, "OK"});
    server_->Answer("/script/logupload.php", Reply{200, "OK"});
    return true;
  }

  std::shared_ptr<State> state_ = std::make_shared<State>();
  std::unique_ptr<LoopbackServer> server_;
  int port_ = -1;
};

// Bytes that differ from offset to offset, so a piece put in the wrong place shows.
inline std::string Pattern(size_t size, unsigned seed) {
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + seed * 7 + i / 977) & 0xFF);
  return bytes;
}

}  // namespace qrv::test
