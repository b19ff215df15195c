// The shared folder failing under a running server: a release's content that cannot be had is
// "try again later" for the device and an error of the storage for the operator, never a file the
// device is told is not there, and serving resumes once the content is back.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>

#include "server_fixture.h"

namespace qrv::server::test {
namespace {

namespace fs = std::filesystem;

double Series(const std::string& page, const std::string& name) {
  std::istringstream in(page);
  for (std::string line; std::getline(in, line);) {
    if (line.compare(0, name.size() + 1, name + " ") == 0) return std::stod(line.substr(name.size() + 1));
  }
  return -1;
}

fs::path OnlyObject(const fs::path& root) {
  fs::path found;
  for (const auto& entry : fs::recursive_directory_iterator(root / "objects")) {
    if (entry.is_regular_file() && entry.path().parent_path().filename() != "tmp") found = entry.path();
  }
  return found;
}

TEST(SharedFolder, AReleaseContentThatCannotBeHadIsTryAgainLater) {
  struct Case {
    const char* name;
    void (*fail)(const fs::path& object, const fs::path& aside);
  };
  const Case cases[] = {
      {"missing", [](const fs::path& object, const fs::path& aside) { fs::rename(object, aside); }},
      {"a folder in its place",
       [](const fs::path& object, const fs::path& aside) {
         fs::rename(object, aside);
         fs::create_directory(object);
       }},
      {"cut short",
       [](const fs::path& object, const fs::path& aside) {
         fs::copy_file(object, aside);
         fs::resize_file(object, 3);
       }},
  };
  for (const Case& c : cases) {
    TempRepo repo;
    repo.Write("card/a.txt", "alpha");
    repo.AddDevice("12345", "secret-pw");
    ASSERT_GT(repo.Publish(), 0);
    ServerOptions options;
    options.adminPort = 0;
    RunningServer server(repo.Root(), options);
    Device device(server, "12345", "secret-pw");
    ASSERT_EQ(device.Login()->status, 200) << c.name;
    fs::path object = OnlyObject(repo.Root());
    fs::path aside = repo.Outer() / "aside";
    c.fail(object, aside);

    httplib::Result answer = device.Fetch("0");
    ASSERT_TRUE(answer) << c.name;
    EXPECT_EQ(answer->status, 503) << c.name << ": " << answer->body;
    EXPECT_TRUE(answer->has_header("Retry-After")) << c.name;
    EXPECT_NE(answer->body.substr(0, 2), "BF") << c.name;
    httplib::Client admin("127.0.0.1", server.AdminPort());
    std::string page = admin.Get("/metrics")->body;
    EXPECT_EQ(Series(page, "qrv_errors_total{reason=\"storage\"}"), 1) << c.name << "\n" << page;
    EXPECT_EQ(Series(page, "qrv_errors_total{reason=\"database\"}"), 0) << c.name;

    fs::remove_all(object);
    fs::rename(aside, object);
    answer = device.Fetch("0");
    ASSERT_TRUE(answer) << c.name;
    EXPECT_EQ(answer->status, 200) << c.name;
    EXPECT_EQ(answer->body, "BFalpha") << c.name;
  }
}

}  // namespace
}  // namespace qrv::server::test
