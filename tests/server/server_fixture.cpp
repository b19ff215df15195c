#include "server_fixture.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <stdlib.h>

#include <algorithm>
#include <fstream>

#include "devices.h"

namespace qrv::server::test {

namespace fs = std::filesystem;

TempRepo::TempRepo() {
  std::string pattern = (fs::temp_directory_path() / "qrv-server-test-XXXXXX").string();
  char* made = ::mkdtemp(pattern.data());
  EXPECT_NE(made, nullptr);
  outer_ = pattern;
  root_ = outer_ / "repo";
  fs::create_directories(root_ / "card");
}

TempRepo::~TempRepo() {
  std::error_code ec;
  fs::remove_all(outer_, ec);
}

void TempRepo::Write(const std::string& relative, const std::string& bytes) const {
  fs::path path = root_ / relative;
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string TempRepo::Read(const std::string& relative) const {
  std::ifstream in(root_ / relative, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void TempRepo::AddDevice(const std::string& serial, const std::string& password) const {
  std::string error;
  ASSERT_TRUE(DeviceStore(root_).Add(serial, password, &error)) << error;
}

std::vector<std::string> TempRepo::AllFiles() const {
  std::vector<std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(outer_)) {
    if (entry.is_regular_file()) {
      files.push_back(entry.path().lexically_relative(outer_).generic_string());
    }
  }
  std::sort(files.begin(), files.end());
  return files;
}

ServerOptions RunningServer::Options(const fs::path& root) {
  ServerOptions options;
  options.root = root;
  options.host = "127.0.0.1";
  options.port = 0;
  options.threads = 4;
  return options;
}

RunningServer::RunningServer(const fs::path& root) : server_(Options(root)) {
  std::string error;
  bound_ = server_.Bind(&error);
  EXPECT_TRUE(bound_) << error;
  if (bound_) {
    thread_ = std::thread([this] { server_.Run(); });
  }
}

RunningServer::~RunningServer() {
  server_.Stop();
  if (thread_.joinable()) {
    thread_.join();
  }
}

httplib::Client RunningServer::Client() const {
  httplib::Client client("127.0.0.1", Port());
  client.set_read_timeout(30, 0);
  return client;
}

Device::Device(const RunningServer& server, std::string serial, std::string password)
    : client_(server.Client()), serial_(std::move(serial)), password_(std::move(password)) {}

httplib::Result Device::Form(const std::string& path, const std::string& body) {
  httplib::Headers headers;
  if (!cookie_.empty()) {
    headers.emplace("Cookie", cookie_);
  }
  httplib::Result result =
      client_.Post(path.c_str(), headers, body, "application/x-www-form-urlencoded");
  if (result && result->has_header("Set-Cookie")) {
    std::string set = result->get_header_value("Set-Cookie");
    cookie_ = set.substr(0, set.find(';'));
  }
  return result;
}

httplib::Result Device::Login(const std::string& clientVersion) {
  return Form("/script/update.php",
              "serial=" + serial_ + "&pwd=" + password_ + "&clientversion=" + clientVersion);
}

httplib::Result Device::Upload(const std::string& name, const std::string& content) {
  httplib::Headers headers;
  if (!cookie_.empty()) {
    headers.emplace("Cookie", cookie_);
  }
  httplib::MultipartFormDataItems items = {
      {"file", content, "upload.bin", "application/octet-stream"},
      {"name", name, "", ""},
  };
  return client_.Post("/script/logupload.php", headers, items);
}

std::string Md5(const std::string& bytes) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), out, &length, EVP_md5(), nullptr);
  return std::string(reinterpret_cast<char*>(out), length);
}

std::string Hex(const std::string& bytes) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

}  // namespace qrv::server::test
