// The forms kept beside objects: made once at publish where worth sending, and get.php choosing
// between the plain answer, its compressed form and a delta from what the device holds.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <zstd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>

#include "content/object_store.h"
#include "fleet/releases.h"
#include "server_fixture.h"

namespace qrv::server::test {
namespace {

namespace fs = std::filesystem;

std::string Rows(unsigned count, unsigned changeEvery) {
  std::string text;
  for (unsigned row = 0; row < count; ++row) {
    bool changed = changeEvery > 0 && row % changeEvery == 3;
    text += std::to_string(row) + ";part " + std::to_string(row * 7919 % 100003) + ";" +
            (changed ? "revised" : "stock") + "\n";
  }
  return text;
}

std::string Noise(size_t bytes, unsigned seed) {
  std::mt19937 random(seed);
  std::string out(bytes, '\0');
  for (char& b : out) b = static_cast<char>(random());
  return out;
}

std::string Sha256Hex(const std::string& content) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(content.data(), content.size(), out, &length, EVP_sha256(), nullptr);
  return Hex(std::string(reinterpret_cast<char*>(out), length));
}

std::string ReadAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// One zstd frame decoded, against `prefix` when it is a delta; "(undecodable)" otherwise.
std::string Decode(const std::string& frame, const std::string& prefix = {}) {
  ZSTD_DCtx* context = ZSTD_createDCtx();
  ZSTD_DCtx_setParameter(context, ZSTD_d_windowLogMax, 31);
  if (!prefix.empty()) ZSTD_DCtx_refPrefix(context, prefix.data(), prefix.size());
  std::string out;
  std::string buffer(ZSTD_DStreamOutSize(), '\0');
  ZSTD_inBuffer in = {frame.data(), frame.size(), 0};
  size_t left = 1;
  while (in.pos < in.size || left != 0) {
    ZSTD_outBuffer piece = {buffer.data(), buffer.size(), 0};
    left = ZSTD_decompressStream(context, &piece, &in);
    if (ZSTD_isError(left) || (piece.pos == 0 && in.pos == in.size && left != 0)) {
      ZSTD_freeDCtx(context);
      return "(undecodable)";
    }
    out.append(buffer.data(), piece.pos);
  }
  ZSTD_freeDCtx(context);
  return out;
}

class StoredForms : public ::testing::Test {
 protected:
  void SetUp() override {
    repo.AddDevice("12345", "secret");
    first = {{"noise.bin", Noise(40000, 1)}, {"rows.txt", Rows(4000, 0)}, {"same.txt", "unchanged"}};
    second = {{"noise.bin", Noise(40000, 2)}, {"rows.txt", Rows(4000, 50)}, {"same.txt", "unchanged"}};
    firstReport = PublishTree("r1", first);
    secondReport = PublishTree("r2", second);
  }

  PublishReport PublishTree(const std::string& name, const std::map<std::string, std::string>& files) {
    fs::path folder = repo.Outer() / name;
    for (const auto& [file, content] : files) {
      fs::create_directories(folder);
      std::ofstream(folder / file, std::ios::binary) << content;
    }
    std::unique_ptr<Store> store = repo.OpenState();
    PublishReport report = Publish(*store, repo.Root(), folder, repo.Root() / "manifest-check.txt");
    EXPECT_TRUE(report.id) << report.error;
    return report;
  }

  fs::path Form(const std::string& content, const std::string& form) const {
    std::string object = ObjectPath(repo.Root(), Sha256Hex(content))->string();
    return form.empty() ? fs::path(object) : fs::path(object + "." + form);
  }

  TempRepo repo;
  std::map<std::string, std::string> first;
  std::map<std::string, std::string> second;
  PublishReport firstReport;
  PublishReport secondReport;
};

TEST_F(StoredForms, PublishKeepsEachFormWorthSendingOnce) {
  // First release: of three contents only the rows compress (a short text's frame outgrows it);
  // no earlier release to make deltas from.
  EXPECT_EQ(firstReport.compressed, 1u);
  EXPECT_EQ(firstReport.deltas, 0u);
  // Second: two new contents, the rows compress and their delta is kept; the new noise neither.
  EXPECT_EQ(secondReport.compressed, 1u);
  EXPECT_EQ(secondReport.deltas, 1u);

  const std::string rows = second.at("rows.txt");
  const std::string zst = ReadAll(Form(rows, kZstdForm));
  EXPECT_LT(zst.size(), rows.size() / 4);
  EXPECT_EQ(Decode(zst), "BF" + rows);

  const std::string delta = ReadAll(Form(rows, DeltaForm(Hex(Md5(first.at("rows.txt"))))));
  ASSERT_GT(delta.size(), 2u);
  EXPECT_EQ(delta.substr(0, 2), "BF");
  EXPECT_LT(delta.size(), zst.size() / 2);
  EXPECT_EQ(Decode(delta.substr(2), first.at("rows.txt")), rows);

  // Tried and not worth it: empty, so no later publish tries again.
  const std::string noise = second.at("noise.bin");
  EXPECT_EQ(fs::file_size(Form(noise, kZstdForm)), 0u);
  EXPECT_EQ(fs::file_size(Form(noise, DeltaForm(Hex(Md5(first.at("noise.bin")))))), 0u);
  EXPECT_EQ(fs::file_size(Form("unchanged", kZstdForm)), 0u);
  EXPECT_FALSE(fs::exists(Form("unchanged", DeltaForm(Hex(Md5("unchanged"))))));

  PublishReport again = PublishTree("r3", second);
  EXPECT_EQ(again.compressed, 0u);
  EXPECT_EQ(again.deltas, 0u);
}

// get.php's choice for each request, as the listed index, the headers and form fields it carries.
TEST_F(StoredForms, GetAnswersTheFormTheRequestCanUse) {
  RunningServer server(repo.Root());
  Device device(server, "12345", "secret");
  auto list = device.Login();
  ASSERT_TRUE(list);
  EXPECT_EQ(list->get_header_value("X-Qrv-Features"), "resume, outcome, zstd, delta");

  const std::string oldRows = first.at("rows.txt");
  const std::string rows = "BF" + second.at("rows.txt");
  const std::string noise = "BF" + second.at("noise.bin");
  const std::string haveOld = "&have=" + Hex(Md5(oldRows));
  enum Way { kPlain, kZstd, kDelta };
  struct Case {
    const char* name;
    std::string fields;
    httplib::Headers headers;
    Way way;
    int status;
    std::string body;  // decoded
  };
  const std::vector<Case> cases = {
      {"nothing offered", "f=1", {}, kPlain, 200, rows},
      {"zstd offered", "f=1", {{"Accept-Encoding", "gzip, zstd"}}, kZstd, 200, rows},
      {"offered in capitals", "f=1", {{"Accept-Encoding", "ZSTD"}}, kZstd, 200, rows},
      {"zstd refused", "f=1", {{"Accept-Encoding", "zstd;q=0, gzip"}}, kPlain, 200, rows},
      {"gzip alone", "f=1", {{"Accept-Encoding", "gzip"}}, kPlain, 200, rows},
      {"resumed: plain from the decoded offset",
       "f=1",
       {{"Accept-Encoding", "zstd"}, {"Range", "bytes=100-"}},
       kPlain,
       206,
       rows.substr(100)},
      {"resumed by the form field", "f=1&from=100", {{"Accept-Encoding", "zstd"}}, kPlain, 206, rows.substr(100)},
      {"no smaller form", "f=0", {{"Accept-Encoding", "zstd"}}, kPlain, 200, noise},
      {"delta from the copy held", "f=1" + haveOld, {{"Accept-Encoding", "zstd"}}, kDelta, 200, rows},
      {"delta without an offer", "f=1" + haveOld, {}, kDelta, 200, rows},
      {"held copy unknown", "f=1&have=" + std::string(32, '0'), {{"Accept-Encoding", "zstd"}}, kZstd, 200, rows},
      {"held copy already current", "f=1&have=" + Hex(Md5(second.at("rows.txt"))), {}, kPlain, 200, rows},
      {"not a digest", "f=1&have=../../x", {}, kPlain, 200, rows},
      {"delta not worth it", "f=0&have=" + Hex(Md5(first.at("noise.bin"))), {}, kPlain, 200, noise},
  };
  std::string wholeDelta;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto answer = device.Form("/script/get.php", c.fields, c.headers);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, c.status);
    EXPECT_EQ(answer->get_header_value("Content-Encoding"), c.way == kZstd ? "zstd" : "");
    EXPECT_EQ(answer->get_header_value("X-Qrv-Delta"),
              c.way == kDelta ? "zstd-patch; base=" + Hex(Md5(oldRows)) : std::string());
    std::string body = answer->body;
    if (c.way == kZstd) {
      EXPECT_LT(body.size(), c.body.size() / 4);
      body = Decode(body);
    } else if (c.way == kDelta) {
      ASSERT_EQ(body.substr(0, 2), "BF");
      wholeDelta = body;
      body = "BF" + Decode(body.substr(2), oldRows);
    }
    EXPECT_EQ(body, c.body);
  }

  // A cut delta is resumed as a delta: the rest of the same bytes, marked as the whole was.
  ASSERT_GT(wholeDelta.size(), 40u);
  for (const auto& [fields, headers] : std::vector<std::pair<std::string, httplib::Headers>>{
           {"f=1" + haveOld, {{"Range", "bytes=40-"}}}, {"f=1&from=40" + haveOld, {}}}) {
    SCOPED_TRACE(fields);
    auto rest = device.Form("/script/get.php", fields, headers);
    ASSERT_TRUE(rest);
    EXPECT_EQ(rest->status, 206);
    EXPECT_EQ(rest->get_header_value("X-Qrv-Delta"), "zstd-patch; base=" + Hex(Md5(oldRows)));
    EXPECT_EQ(rest->body, wholeDelta.substr(40));
  }
}

// A form that cannot be read is logged and the plain answer sent, never a failure for the device.
TEST_F(StoredForms, AnUnreadableFormFallsBackToThePlainAnswer) {
  const fs::path zst = Form(second.at("rows.txt"), kZstdForm);
  fs::remove(zst);
  fs::create_directory(zst);  // not a file: Open fails rather than finds nothing
  RunningServer server(repo.Root());
  Device device(server, "12345", "secret");
  ASSERT_TRUE(device.Login());
  StderrCapture log;
  auto answer = device.Form("/script/get.php", "f=1", {{"Accept-Encoding", "zstd"}});
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);
  EXPECT_EQ(answer->get_header_value("Content-Encoding"), "");
  EXPECT_EQ(answer->body, "BF" + second.at("rows.txt"));
  EXPECT_NE(log.Text().find(".zst is no file"), std::string::npos) << log.Text();
}

// Served with forms off, the list names no form and every request, whatever it offers or
// names, gets the plain answer.
TEST_F(StoredForms, WithFormsOffEveryAnswerIsPlain) {
  ServerOptions options;
  options.forms = false;
  RunningServer server(repo.Root(), options);
  Device device(server, "12345", "secret");
  auto list = device.Login();
  ASSERT_TRUE(list);
  EXPECT_EQ(list->get_header_value("X-Qrv-Features"), "resume, outcome");
  const std::string haveOld = "&have=" + Hex(Md5(first.at("rows.txt")));
  for (const std::string& fields : {std::string("f=1"), "f=1" + haveOld}) {
    SCOPED_TRACE(fields);
    auto answer = device.Form("/script/get.php", fields, {{"Accept-Encoding", "zstd"}});
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200);
    EXPECT_EQ(answer->get_header_value("Content-Encoding"), "");
    EXPECT_EQ(answer->get_header_value("X-Qrv-Delta"), "");
    EXPECT_EQ(answer->body, "BF" + second.at("rows.txt"));
  }
}

}  // namespace
}  // namespace qrv::server::test
