#include "store_backends.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <glob.h>
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <netinet/in.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <vector>

namespace qrv::server::test {

namespace {

namespace fs = std::filesystem;

// Binding to port 0 lets the kernel choose a free port, which getsockname then reads back. The
// socket is closed before returning so that PostgreSQL can bind the port itself; the result is -1
// if either call fails.
int FreeLoopbackPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  int port = -1;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    port = ntohs(address.sin_port);
  }
  ::close(fd);
  return port;
}

// The newest installed PostgreSQL's programs (Debian keeps them out of PATH).
std::string PostgresBin() {
  glob_t found{};
  std::string bin;
  if (::glob("/usr/lib/postgresql/*/bin/initdb", 0, nullptr, &found) == 0 && found.gl_pathc > 0) {
    std::vector<std::string> paths(found.gl_pathv, found.gl_pathv + found.gl_pathc);
    std::sort(paths.begin(), paths.end(), [](const std::string& a, const std::string& b) {
      // The fixed part "/usr/lib/postgresql/" is 20 characters long, so the rest starts with the
      // version and stoi stops at the next slash. Comparing numbers puts 9 before 15, where
      // comparing text would not.
      return std::stoi(a.substr(20)) < std::stoi(b.substr(20));
    });
    bin = fs::path(paths.back()).parent_path().string();
  }
  ::globfree(&found);
  return bin;
}

class Cluster {
 public:
  Cluster() {
    bin_ = PostgresBin();
    if (bin_.empty()) {
      failure_ = "no PostgreSQL installed (tools/setup.sh installs it)";
      return;
    }
    char dir[] = "/tmp/qrv-pg-XXXXXX";
    if (!::mkdtemp(dir)) {
      failure_ = "cannot make a temporary folder";
      return;
    }
    dir_ = dir;
    // PostgreSQL refuses to run as root: then the cluster belongs to the postgres user.
    if (::geteuid() == 0) {
      passwd* user = ::getpwnam("postgres");
      if (!user || ::chown(dir, user->pw_uid, user->pw_gid) != 0) {
        failure_ = "running as root without a postgres user to run PostgreSQL as";
        return;
      }
      asUser_ = {"runuser", "-u", "postgres", "--"};
    }
    port_ = FreeLoopbackPort();
    if (!RunQuiet({bin_ + "/initdb", "-D", dir_ + "/data", "-U", "qrv", "-A", "trust", "-E", "UTF8", "--no-sync"})) {
      failure_ = "initdb failed (" + dir_ + "/commands.log)";
      return;
    }
    if (!Start()) {
      failure_ = "pg_ctl start failed (" + dir_ + "/log)";
    }
  }

  bool Start() {
    // Loopback TCP only: no Unix socket anywhere.
    std::string options = "-c listen_addresses=127.0.0.1 -p " + std::to_string(port_) +
                          " -c unix_socket_directories='' -c fsync=off -c max_connections=200";
    started_ = RunQuiet(
        {bin_ + "/pg_ctl", "-D", dir_ + "/data", "-l", dir_ + "/log", "-w", "-t", "60", "-o", options, "start"});
    return started_;
  }

  // As an operator's restart does: every connection is told to terminate, then the server exits.
  bool Stop() {
    bool stopped = RunQuiet({bin_ + "/pg_ctl", "-D", dir_ + "/data", "-m", "fast", "-w", "stop"});
    if (stopped) started_ = false;
    return stopped;
  }

  ~Cluster() {
    if (started_) {
      // Immediate mode skips the orderly shutdown, which would only tidy data that is deleted
      // next.
      RunQuiet({bin_ + "/pg_ctl", "-D", dir_ + "/data", "-m", "immediate", "-w", "stop"});
    }
    if (!dir_.empty()) {
      // The overload with an error code keeps a failed removal from throwing out of the
      // destructor.
      std::error_code ec;
      fs::remove_all(dir_, ec);
    }
  }

  const std::string& Failure() const { return failure_; }

  std::string NewDatabase() {
    std::string name = "store_test_" + std::to_string(++databases_);
    // CREATE DATABASE needs a connection to a database that already exists; initdb always makes
    // "postgres".
    std::string admin = Url("postgres");
    PGconn* conn = PQconnectdb(admin.c_str());
    bool ok = PQstatus(conn) == CONNECTION_OK;
    if (ok) {
      PGresult* result = PQexec(conn, ("CREATE DATABASE " + name).c_str());
      ok = PQresultStatus(result) == PGRES_COMMAND_OK;
      if (!ok) ADD_FAILURE() << PQresultErrorMessage(result);
      PQclear(result);
    } else {
      ADD_FAILURE() << PQerrorMessage(conn);
    }
    // libpq requires PQfinish even after a failed connection, and the error text above must be
    // read before it.
    PQfinish(conn);
    return ok ? Url(name) : std::string();
  }

 private:
  std::string Url(const std::string& database) const {
    return "postgresql://qrv@127.0.0.1:" + std::to_string(port_) + "/" + database;
  }

  // Runs a PostgreSQL program (as the cluster's user), its output into the cluster's folder.
  bool RunQuiet(std::vector<std::string> command) const {
    command.insert(command.begin(), asUser_.begin(), asUser_.end());
    // The child sends its output to the log, runs the program and, if that cannot start, leaves
    // with _exit so that the test program's exit handlers do not run twice. The parent returns
    // true only for a normal exit with status 0.
    pid_t pid = ::fork();
    if (pid == 0) {
      int out = ::open((dir_ + "/commands.log").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
      if (out >= 0) {
        ::dup2(out, 1);
        ::dup2(out, 2);
      }
      std::vector<char*> argv;
      for (std::string& word : command) argv.push_back(word.data());
      argv.push_back(nullptr);
      ::execvp(argv[0], argv.data());
      ::_exit(127);
    }
    int status = 0;
    return pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }

  std::string bin_;
  std::string dir_;
  std::vector<std::string> asUser_;
  int port_ = -1;
  bool started_ = false;
  int databases_ = 0;
  std::string failure_;
};

// One server for the whole program; its destructor stops it when the program exits.
Cluster& TheCluster() {
  static Cluster cluster;
  return cluster;
}

}  // namespace

bool StopPostgres() { return TheCluster().Failure().empty() && TheCluster().Stop(); }
bool StartPostgres() { return TheCluster().Failure().empty() && TheCluster().Start(); }

std::string FreshDatabase(Backend backend) {
  if (backend == Backend::kSqlite) {
    return "";
  }
  Cluster& cluster = TheCluster();
  if (!cluster.Failure().empty()) {
    ADD_FAILURE() << "PostgreSQL: " << cluster.Failure();
    return "";
  }
  return cluster.NewDatabase();
}

std::unique_ptr<Store> OpenFreshStore(Backend backend, const std::filesystem::path& root, std::string* database) {
  *database = FreshDatabase(backend);
  // An empty string is the normal value for SQLite, so it means failure only for PostgreSQL.
  if (backend == Backend::kPostgres && database->empty()) {
    ADD_FAILURE() << "no PostgreSQL database";
    return nullptr;
  }
  std::string error;
  std::unique_ptr<Store> store = OpenStore(root, *database, &error);
  // A function that returns a value cannot use ASSERT, so the failure is recorded and the null
  // store goes back to the caller to check.
  EXPECT_TRUE(store) << error;
  return store;
}

}  // namespace qrv::server::test
