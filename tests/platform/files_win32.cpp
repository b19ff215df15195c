// The Win32 file calls where Windows itself decides the outcome: error codes, replacing versus
// renaming, the "." and ".." entries, and the 8-bit names handed to libcurl.
// files.h first: <windows.h> would otherwise rename its ReplaceFile to ReplaceFileW.
#include "platform/files.h"

#include <winsock2.h>
#include <windows.h>
#include <curl/curl.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/text.h"
#include "support/loopback_server.h"
#include "support/temp_card.h"

// <windows.h> maps ReplaceFile to ReplaceFileW; the one tested here is the portable one.
#undef ReplaceFile

namespace {

namespace fs = qrv::fs;

// Runs the portable file calls against real Windows behaviour, from error codes and sharing rules
// to a libcurl upload. Slurp and Put move whole files through fs itself, so the tests can compare
// contents before and after a rename, replace or copy. Relative names land in the TempCard that a
// test creates first, and the steps within a test build on each other.
std::string Slurp(const std::wstring& path) {
  fs::FilePtr file = fs::OpenFile(path, "rb");
  // The marker keeps a file that cannot be opened apart from an empty one, which gives "".
  if (!file) return "<missing>";
  std::string bytes;
  char buffer[256];
  size_t n = 0;
  while ((n = fread(buffer, 1, sizeof(buffer), file.get())) > 0) bytes.append(buffer, n);
  return bytes;
}

void Put(const std::wstring& path, const std::string& bytes) {
  fs::FilePtr file = fs::OpenFile(path, "wb");
  ASSERT_NE(file, nullptr);
  fwrite(bytes.data(), 1, bytes.size(), file.get());
  // Buffered bytes may fail only at the flush, so the commit is checked here and a lost write does
  // not show up later as a puzzling content mismatch.
  ASSERT_TRUE(fs::CommitAndClose(std::move(file)));
}

// The rows run in order against one card: "logs" succeeds once, then exists, then serves as the
// parent of "logs\\2024". A missing parent has its own code, so a caller can tell it from a folder
// that is already there.
TEST(Win32Files, CreateDirReportsWindowsErrorCodes) {
  qrv::test::TempCard card;
  struct Case {
    const wchar_t* path;
    int code;
  };
  const Case cases[] = {
      {L"logs", 0},
      {L"logs", fs::kErrorAlreadyExists},
      {L"logs\\2024", 0},
      {L"missing\\child", ERROR_PATH_NOT_FOUND},
  };
  for (const Case& c : cases) EXPECT_EQ(fs::CreateDir(c.path), c.code) << qrv::WideToUtf8(c.path);
}

TEST(Win32Files, RenameRefusesAnExistingTargetReplaceOverwritesIt) {
  qrv::test::TempCard card;
  Put(L"new_qrv-i.exe", "new");
  Put(L"qrv-i.exe", "old");
  // The refused rename must leave both files as they were, because the replace that follows needs
  // the source again.
  EXPECT_FALSE(fs::RenameFile(L"new_qrv-i.exe", L"qrv-i.exe"));
  EXPECT_EQ(Slurp(L"qrv-i.exe"), "old");
  EXPECT_TRUE(fs::ReplaceFile(L"new_qrv-i.exe", L"qrv-i.exe"));
  EXPECT_EQ(Slurp(L"qrv-i.exe"), "new");
  // Replacing moves the file, so the source name is gone afterwards and its size reads -1.
  EXPECT_EQ(fs::FileSize(L"new_qrv-i.exe"), -1);
  EXPECT_TRUE(fs::RenameFile(L"qrv-i.exe", L"old_qrv-i.exe"));
  EXPECT_TRUE(fs::CopyFileOver(L"old_qrv-i.exe", L"copy.exe"));
  EXPECT_EQ(Slurp(L"copy.exe"), "new");
}

TEST(Win32Files, ListingSizesAndShareDenyWrite) {
  qrv::test::TempCard card;
  ASSERT_EQ(fs::CreateDir(L"Reports"), 0);
  // Binary mode writes exactly 1234 bytes, the size expected further down.
  Put(L"Reports\\table.css", std::string(1234, 'c'));
  ASSERT_TRUE(fs::SetCurrentDir(L"Reports"));
  std::vector<fs::DirEntry> entries;
  ASSERT_TRUE(fs::ListDirectory(L"*.*", &entries));
  std::vector<std::wstring> names;
  for (const fs::DirEntry& e : entries) names.push_back(e.name + (e.isDirectory ? L"/" : L""));
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::wstring>{L"../", L"./", L"table.css"}));
  ASSERT_TRUE(fs::SetCurrentDir(L".."));

  std::vector<fs::DirEntry> none;
  EXPECT_FALSE(fs::ListDirectory(L"nothing\\*.*", &none));
  EXPECT_EQ(fs::FileSize(L"Reports\\table.css"), 1234);
  EXPECT_EQ(fs::FileSize(L"Reports\\*.css"), -1);
  EXPECT_EQ(fs::FileSize(L"absent.txt"), -1);
  EXPECT_TRUE(fs::IsDirectory(L"Reports"));
  EXPECT_FALSE(fs::IsDirectory(L"Reports\\table.css"));

  // A reader that denies writing keeps a writer out until it closes.
  fs::FilePtr reader = fs::OpenShareDenyWrite(L"Reports\\table.css");
  ASSERT_NE(reader, nullptr);
  // The append is refused because of the sharing mode of the open reader, not because of any file
  // attribute: the same call succeeds once reader.reset() has closed the handle.
  EXPECT_EQ(fs::OpenFile(L"Reports\\table.css", "ab"), nullptr);
  reader.reset();
  EXPECT_NE(fs::OpenFile(L"Reports\\table.css", "ab"), nullptr);
}

// Claims the full size of the block, since libcurl aborts a transfer when its write callback
// returns any other count.
size_t Discard(char*, size_t size, size_t count, void*) { return size * count; }

// libcurl opens an uploaded file by the name NativePath gives; a Japanese log name must arrive whole.
TEST(Win32Files, NativePathNamesReachLibcurlUploads) {
  qrv::test::TempCard card;
  // Japanese and accented letters together fit no single Western or Japanese code page, so the
  // name gets through only if both sides agree on UTF-8.
  const std::wstring name = L"\u30ED\u30B0_\u00E9.txt";
  Put(name, "log bytes");
  qrv::test::LoopbackServer server;
  server.Answer("/upload", qrv::test::Reply{200, "ok"});

  CURL* curl = curl_easy_init();
  ASSERT_NE(curl, nullptr);
  curl_mime* form = curl_mime_init(curl);
  curl_mimepart* part = curl_mime_addpart(form);
  curl_mime_name(part, "file");
  const std::string native = fs::NativePath(name);
  // The result is kept and checked after the cleanup, so that a failure here does not leave the
  // test with the curl handles still allocated.
  const CURLcode fileCode = curl_mime_filedata(part, native.c_str());
  const std::string url = server.BaseUrl() + "/upload";
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_MIMEPOST, form);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Discard);
  const CURLcode code = curl_easy_perform(curl);
  curl_easy_cleanup(curl);
  // The transfer reads from the form, so it is freed only after curl_easy_perform is done.
  curl_mime_free(form);

  EXPECT_EQ(fileCode, CURLE_OK) << "libcurl cannot see the file by its UTF-8 name";
  ASSERT_EQ(code, CURLE_OK) << curl_easy_strerror(code);
  const auto requests = server.Requests();
  // Exactly one request must have arrived; its part "file" then proves that the content was sent
  // and not just the name.
  ASSERT_EQ(requests.size(), 1u);
  const qrv::test::RecordedPart* received = requests[0].Part("file");
  ASSERT_NE(received, nullptr);
  EXPECT_EQ(received->content, "log bytes");
}

}  // namespace
