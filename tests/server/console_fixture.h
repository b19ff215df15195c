// A server with an admin address over a repository of two releases and two devices, on the
// backend the test is instantiated for, and an operator password set.
#pragma once
#include <gtest/gtest.h>
#include <httplib.h>

#include <memory>
#include <regex>
#include <string>

#include "fleet/devices.h"
#include "fleet/releases.h"
#include "server_fixture.h"
#include "store/store.h"
#include "store_backends.h"

namespace qrv::server::test {

// With spaces, so the browser's '+' for a space is decoded as one.
constexpr char kOperatorPassword[] = "correct horse 7";

class ConsoleFixture : public ::testing::TestWithParam<Backend> {
 protected:
  void SetUp() override {
    store_ = OpenFreshStore(GetParam(), repo_.Root(), &database_);
    ASSERT_TRUE(store_);
    std::string error;
    DeviceStore devices(store_.get());
    for (const char* serial : {"10001", "10002"}) {
      ASSERT_TRUE(devices.Add(serial, std::string("pw-") + serial, &error)) << error;
    }
    for (const char* content : {"first", "second"}) {
      repo_.Write("card/a.txt", content);
      PublishReport report = Publish(*store_, repo_.Root(), repo_.Root() / "card", repo_.Root() / "none");
      ASSERT_TRUE(report.id) << report.error;
      (first_ ? second_ : first_) = *report.id;
    }
    ASSERT_TRUE(store_->SetAdminPassword(HashPassword(kOperatorPassword), &error)) << error;
    ServerOptions options;
    options.database = database_;
    options.adminPort = 0;
    server_ = std::make_unique<RunningServer>(repo_.Root(), options);
    ASSERT_TRUE(server_->Ok());
  }

  httplib::Client Admin() const {
    httplib::Client client("127.0.0.1", server_->AdminPort());
    client.set_read_timeout(30, 0);
    return client;
  }
  std::string Origin() const { return "http://127.0.0.1:" + std::to_string(server_->AdminPort()); }

  // Signs in as a browser would; the "QRVCONSOLE=..." pair to send back.
  std::string SignIn() {
    httplib::Result result =
        Admin().Post("/login", {{"Origin", Origin()}}, "password=correct+horse+7", "application/x-www-form-urlencoded");
    EXPECT_TRUE(result && result->status == 303);
    std::string cookie = result ? result->get_header_value("Set-Cookie") : "";
    return cookie.substr(0, cookie.find(';'));
  }

  // The token the console's own forms carry for the session of `cookie`.
  std::string Csrf(const std::string& cookie) {
    httplib::Result page = Admin().Get("/releases", {{"Cookie", cookie}});
    std::smatch match;
    if (!page || !std::regex_search(page->body, match, std::regex("name=csrf value=\"([0-9a-f]+)\""))) {
      ADD_FAILURE() << "no CSRF token on the releases page";
      return "";
    }
    return match[1];
  }

  TempRepo repo_;
  std::string database_;
  std::unique_ptr<Store> store_;
  int64_t first_ = 0;
  int64_t second_ = 0;
  std::unique_ptr<RunningServer> server_;
};

}  // namespace qrv::server::test
