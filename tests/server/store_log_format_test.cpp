// The program as an operator runs it with --log-format json: every line on stderr is one JSON
// object, those of the database library and the stop line included.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "server_fixture.h"
#include "store_backends.h"

namespace qrv::server::test {
namespace {

namespace fs = std::filesystem;

// `qrv-update-server serve` in a child process, its stderr into a file.
class ServeProcess {
 public:
  ServeProcess(const std::vector<std::string>& arguments, const fs::path& errors) {
    int out[2];
    if (::pipe(out) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      int err = ::open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(out[1], 1);
      ::dup2(err, 2);
      std::vector<char*> argv{const_cast<char*>(QRV_SERVER_PROGRAM)};
      for (const std::string& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    ::close(out[1]);
    // The first line: "listening on HOST:PORT".
    std::string line;
    char c;
    while (line.find('\n') == std::string::npos && ::read(out[0], &c, 1) == 1) line += c;
    ::close(out[0]);
    size_t colon = line.rfind(':');
    if (line.rfind("listening on ", 0) == 0 && colon != std::string::npos) port_ = std::stoi(line.substr(colon + 1));
  }
  ~ServeProcess() { Stop(); }

  int Port() const { return port_; }
  // SIGTERM, then its exit status.
  int Stop() {
    if (pid_ <= 0) return -1;
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = -1;
  int port_ = -1;
};

// Ends every other session on the database, as a restart of PostgreSQL does: each idle one is
// told "FATAL: terminating connection due to administrator command".
void TerminateOtherSessions(const std::string& url) {
  PGconn* conn = PQconnectdb(url.c_str());
  ASSERT_EQ(PQstatus(conn), CONNECTION_OK) << PQerrorMessage(conn);
  PGresult* result = PQexec(conn,
                            "SELECT pg_terminate_backend(pid) FROM pg_stat_activity "
                            "WHERE datname = current_database() AND pid <> pg_backend_pid()");
  EXPECT_EQ(PQresultStatus(result), PGRES_TUPLES_OK) << PQresultErrorMessage(result);
  EXPECT_GT(PQntuples(result), 0) << "the server held no connection to end";
  PQclear(result);
  PQfinish(conn);
}

class JsonLog : public ::testing::TestWithParam<Backend> {};

INSTANTIATE_TEST_SUITE_P(Backends, JsonLog, ::testing::Values(Backend::kSqlite, Backend::kPostgres), BackendName);

TEST_P(JsonLog, EveryLineIsOneObject) {
  TempRepo repo;
  repo.Write("card/a.txt", "a");
  std::string database = FreshDatabase(GetParam());
  if (GetParam() == Backend::kPostgres) ASSERT_FALSE(database.empty());
  std::vector<std::string> arguments = {"serve",        "--root", repo.Root().string(), "--listen", "127.0.0.1:0",
                                        "--log-format", "json",   "--instance",         "one"};
  if (!database.empty()) {
    arguments.insert(arguments.end(), {"--database", database});
  }
  std::string add = std::string(QRV_SERVER_PROGRAM) + " add-device --root " + repo.Root().string() +
                    (database.empty() ? "" : " --database " + database) + " 12345 2>/dev/null";
  FILE* password = ::popen(add.c_str(), "w");
  ASSERT_NE(password, nullptr);
  std::fputs("secret\n", password);
  ASSERT_EQ(::pclose(password), 0);
  fs::path errors = repo.Outer() / "stderr.log";
  ServeProcess serve(arguments, errors);
  ASSERT_GT(serve.Port(), 0);
  httplib::Client client("127.0.0.1", serve.Port());
  // A file request looks its session up, which opens the pool and the change listener's connection.
  auto login = client.Post("/script/update.php", "serial=12345&pwd=secret&clientversion=340",
                           "application/x-www-form-urlencoded");
  ASSERT_TRUE(login);
  ASSERT_EQ(login->status, 200);
  std::string cookie = login->get_header_value("Set-Cookie");
  auto file = client.Post("/script/get.php", {{"Cookie", cookie.substr(0, cookie.find(';'))}}, "f=0",
                          "application/x-www-form-urlencoded");
  ASSERT_TRUE(file);
  EXPECT_EQ(file->status, 200);
  if (GetParam() == Backend::kPostgres) {
    TerminateOtherSessions(database);
    // The listener reads its ended connection's last words while idle and reconnects.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_TRUE(client.Post("/script/update.php", "serial=12345&pwd=secret", "application/x-www-form-urlencoded"));
  }
  EXPECT_EQ(serve.Stop(), 0);

  std::ifstream in(errors);
  std::vector<nlohmann::json> lines;
  std::string all;
  for (std::string line; std::getline(in, line);) {
    all += line + "\n";
    ASSERT_TRUE(nlohmann::json::accept(line)) << "not one JSON object: " << line;
    lines.push_back(nlohmann::json::parse(line));
    EXPECT_TRUE(lines.back().is_object()) << line;
    EXPECT_EQ(lines.back()["instance"], "one") << line;
  }
  auto has = [&lines](const std::string& text) {
    for (const nlohmann::json& line : lines) {
      if (line.contains("message") && line["message"].get<std::string>().find(text) != std::string::npos) return true;
    }
    return false;
  };
  EXPECT_TRUE(has("qrv-update-server: stopped"));
  if (GetParam() == Backend::kPostgres) {
    EXPECT_TRUE(has("database: FATAL:  terminating connection")) << "the fixture did not provoke libpq's notice:\n"
                                                                 << all;
  }
}

}  // namespace
}  // namespace qrv::server::test
