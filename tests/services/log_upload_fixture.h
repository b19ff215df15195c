// What the log upload suites share: a card, a loopback server and an open upload client, and
// a reading of the server's records as announcements and uploads.
#pragma once
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/files.h"
#include "platform/text.h"
#include "services/log_upload.h"
#include "support/loopback_server.h"
#include "support/temp_card.h"
#include "transport/http_client.h"
#include "transport/server.h"

namespace qrv::test {

// The log root as the update run names it, the card's drive root followed by "logs", for the
// card folder `card` (posix: the card root is the drive "C:\"; Windows: a drive letter is mapped
// onto the folder). Empty when no drive can be had.
std::wstring MapCardLogRoot(const std::filesystem::path& card);
void UnmapCardLogRoot();

// A UTF-8 card path as a file-system path on both builds.
inline std::filesystem::path U8Path(const std::string& utf8) {
  return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

inline void WriteCardFile(const TempCard& card, const std::string& relative, const std::string& bytes) {
  const std::filesystem::path target = card.Path() / U8Path(relative);
  std::filesystem::create_directories(target.parent_path());
  std::ofstream out(target, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

struct ObservedUpload {
  std::string announcedDir;  // the last announcement before it ("" when none)
  std::string name;          // the "name" part
  std::string content;       // the "file" part
};

struct Observed {
  std::vector<std::string> announcements;
  std::vector<ObservedUpload> uploads;
};

inline Observed Observe(const std::vector<RecordedRequest>& requests) {
  Observed observed;
  std::string current;
  for (const RecordedRequest& r : requests) {
    EXPECT_EQ("POST", r.method);
    if (r.path == "/script/logsetdir.php") {
      bool found = false;
      current = r.Field("dir", &found);
      EXPECT_TRUE(found) << r.body;
      observed.announcements.push_back(current);
      continue;
    }
    EXPECT_EQ("/script/logupload.php", r.path);
    const RecordedPart* file = r.Part("file");
    const RecordedPart* name = r.Part("name");
    EXPECT_NE(nullptr, file);
    EXPECT_NE(nullptr, name);
    if (file == nullptr || name == nullptr) {
      continue;
    }
    observed.uploads.push_back(ObservedUpload{current, name->content, file->content});
  }
  return observed;
}

// The entries of a card folder ("logs", UTF-8) in the order the walk meets them.
inline std::vector<std::string> ListingOrder(const std::string& folder) {
  std::wstring saved;
  EXPECT_TRUE(qrv::fs::GetCurrentDir(&saved));
  std::vector<qrv::fs::DirEntry> entries;
  EXPECT_TRUE(qrv::fs::SetCurrentDir(qrv::Utf8ToWide(folder)));
  EXPECT_TRUE(qrv::fs::ListDirectory(L"*.*", &entries));
  EXPECT_TRUE(qrv::fs::SetCurrentDir(saved));
  std::vector<std::string> names;
  for (const qrv::fs::DirEntry& entry : entries) {
    if (entry.name != L"." && entry.name != L"..") {
      names.push_back(qrv::WideToUtf8(entry.name));
    }
  }
  return names;
}

// True when `order` lists something before `entry` and something after it.
inline bool HasEntriesAround(const std::vector<std::string>& order, const std::string& entry) {
  const auto at = std::find(order.begin(), order.end(), entry);
  return at != order.end() && at != order.begin() && at + 1 != order.end();
}

class LogUploadTest : public testing::Test {
 protected:
  void SetUp() override {
    logRoot_ = MapCardLogRoot(card_.Path());
    if (logRoot_.empty()) {
      GTEST_SKIP() << "no drive letter for the card folder (neither DefineDosDevice nor Wine's mount manager made one)";
    }
    ASSERT_TRUE(server_.running());
    server_.Answer("/script/logsetdir.php", Reply{200, "OK", "text/plain"});
    server_.Answer("/script/logupload.php", Reply{200, "OK", "text/plain"});
    SetServerBaseUrlForTesting(server_.BaseUrlW());
    // A stop that comes before the server thread listens is lost and hangs the join; one answered
    // request shows that it listens.
    client_.SetUrlA((server_.BaseUrl() + "/ready").c_str());
    ASSERT_EQ(CURLE_OK, client_.Perform());
    server_.ClearRequests();
  }
  void TearDown() override { UnmapCardLogRoot(); }

  // Walks the log root as the update run does and keeps whether it failed; the current
  // directory must survive it. Without a client nothing can go; `failedBefore` carries an
  // earlier failure in.
  void Walk(bool withClient = true, bool failedBefore = false) {
    std::wstring before;
    ASSERT_TRUE(qrv::fs::GetCurrentDir(&before));
    const std::filesystem::path beforeNative = std::filesystem::current_path();
    failed_ = !UploadLogFolder(withClient ? &client_ : nullptr, logRoot_, L"*.*", failedBefore);
    std::wstring after;
    ASSERT_TRUE(qrv::fs::GetCurrentDir(&after));
    EXPECT_EQ(before, after);
    EXPECT_EQ(beforeNative, std::filesystem::current_path());
  }

  TempCard card_;
  std::wstring logRoot_;
  LoopbackServer server_;
  HttpClient client_;
  bool failed_ = false;  // what the last Walk returned, turned round
};

}  // namespace qrv::test
