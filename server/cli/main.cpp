// qrv-update-server: serve a repository to updaters, or administer its devices.
#include <pthread.h>
#include <signal.h>
#include <termios.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "fleet/device_import.h"
#include "fleet/devices.h"
#include "cli/inventory_command.h"
#include "cli/release_commands.h"
#include "cli/rollout_commands.h"
#include "store/store.h"
#include "cli/update_server.h"

namespace qrv::server {

namespace {

void Usage() {
  std::fprintf(
      stderr,
      "usage: qrv-update-server serve --root DIR [--database URL] [--listen HOST:PORT]\n"
      "                               [--tls-cert FILE --tls-key FILE] [--front-address ADDRESS]...\n"
      "                               [--admin-listen HOST:PORT] [--log-format text|json] [--instance NAME]\n"
      "                               [--log-retention-days N] [--log-quota-mb M] [--no-forms]\n"
      "       qrv-update-server add-device --root DIR [--database URL] SERIAL   (password on stdin)\n"
      "       qrv-update-server import-devices --root DIR [--database URL] FILE (CSV: serial,password[,group])\n"
      "       qrv-update-server set-group --root DIR [--database URL] GROUP SERIAL...\n"
      "       qrv-update-server pin-device --root DIR [--database URL] SERIAL RELEASE\n"
      "       qrv-update-server unpin-device --root DIR [--database URL] SERIAL\n"
      "       qrv-update-server remove-device --root DIR [--database URL] SERIAL\n"
      "       qrv-update-server disable-device --root DIR [--database URL] SERIAL\n"
      "       qrv-update-server enable-device --root DIR [--database URL] SERIAL\n"
      "       qrv-update-server publish --root DIR [--database URL] TREE [--manifest-check FILE] [--stage]\n"
      "       qrv-update-server rollout start --root DIR [--database URL] RELEASE --waves 1,10,50,100 [--group G]\n"
      "                         [--advance-percent 80] [--max-failed-percent 5] [--min-reports 5]\n"
      "       qrv-update-server rollout status|next|pause|resume|abort --root DIR [--database URL] [--format "
      "text|json]\n"
      "       qrv-update-server releases --root DIR [--database URL]\n"
      "       qrv-update-server make-current --root DIR [--database URL] ID\n"
      "       qrv-update-server prune --root DIR [--database URL] --keep N\n"
      "       qrv-update-server devices --root DIR [--database URL] [--format text|json] [SERIAL-PART]\n"
      "       qrv-update-server set-admin-password --root DIR [--database URL]   (password on stdin)\n");
}

bool SplitHostPort(const std::string& text, std::string* host, int* port) {
  size_t colon = text.rfind(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 == text.size()) {
    return false;
  }
  std::string digits = text.substr(colon + 1);
  if (digits.size() > 5 || digits.find_first_not_of("0123456789") != std::string::npos) {
    return false;
  }
  int value = std::stoi(digits);
  if (value > 65535) {
    return false;
  }
  *host = text.substr(0, colon);
  if (host->size() > 2 && host->front() == '[' && host->back() == ']') {
    *host = host->substr(1, host->size() - 2);
  }
  *port = value;
  return true;
}

// What `serve` takes beyond the root.
struct ServeFlags {
  std::string listen;
  std::string tlsCert;
  std::string tlsKey;
  std::vector<std::string> fronts;
  std::string adminListen;
  std::string logFormat = "text";
  std::string instance;
  std::string logRetentionDays;
  std::string logQuotaMb;
  bool noForms = false;
};

// A whole number from 0 to 10^9 for a limit flag; "" (not given) is 0.
bool ParseLimit(const std::string& text, uint64_t* value) {
  if (text.empty()) {
    *value = 0;
    return true;
  }
  if (text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos) {
    return false;
  }
  *value = std::stoull(text);
  return true;
}

int Serve(const std::string& root, const std::string& database, const ServeFlags& flags) {
  const std::string& listen = flags.listen;
  const std::string& tlsCert = flags.tlsCert;
  const std::string& tlsKey = flags.tlsKey;
  if (flags.logFormat != "text" && flags.logFormat != "json") {
    std::fprintf(stderr, "qrv-update-server: --log-format is text or json\n");
    return 2;
  }
  ServerOptions options;
  options.logFormat = flags.logFormat == "json" ? LogFormat::kJson : LogFormat::kText;
  char host[256] = "";
  ::gethostname(host, sizeof host - 1);
  options.instance = flags.instance.empty() ? host : flags.instance;
  // From here on every line on stderr goes through the log, so a JSON reader never meets plain text.
  ConfigureLog(options.logFormat, options.instance);
  auto refuse = [](int status, const std::string& why) {
    LogLine("qrv-update-server: " + why);
    return status;
  };
  options.root = root;
  options.database = database;
  options.limits.frontAddresses = flags.fronts;
  if (!listen.empty() && !SplitHostPort(listen, &options.host, &options.port)) {
    return refuse(2, "--listen wants HOST:PORT");
  }
  if (!flags.adminListen.empty() && !SplitHostPort(flags.adminListen, &options.adminHost, &options.adminPort)) {
    return refuse(2, "--admin-listen wants HOST:PORT");
  }
  uint64_t days = 0;
  if (!ParseLimit(flags.logRetentionDays, &days) || !ParseLimit(flags.logQuotaMb, &options.logLimits.quotaMb)) {
    return refuse(2, "--log-retention-days and --log-quota-mb want a whole number (0: none)");
  }
  options.logLimits.retentionDays = static_cast<int64_t>(days);
  options.forms = !flags.noForms;
  if (tlsCert.empty() != tlsKey.empty()) {
    return refuse(2, "--tls-cert and --tls-key go together");
  }
  if (!tlsCert.empty()) {
    std::string error;
    if (!LoadTlsFiles(tlsCert, tlsKey, &options, &error)) {
      return refuse(1, error);
    }
  }
  // Block the stop signals in every thread; one watcher takes them with sigwait and stops the
  // server from ordinary code, where that is safe.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  if (!EnsureRootFolder(root)) {
    return 1;
  }
  UpdateServer server(options);
  std::string error;
  if (!server.Bind(&error)) {
    return refuse(1, error);
  }
  if (flags.instance.empty()) {
    // Instances on one host are told apart by their port.
    ConfigureLog(options.logFormat, options.instance + ":" + std::to_string(server.Port()));
  }
  std::printf("listening on %s\n", server.Address().c_str());
  if (!server.AdminAddress().empty()) {
    std::printf("admin on %s\n", server.AdminAddress().c_str());
  }
  std::fflush(stdout);

  std::thread watcher([&server, signals] {
    int which = 0;
    sigwait(&signals, &which);
    server.Stop();
  });
  bool ok = server.Run();
  // SIGUSR1 only wakes the watcher when the server ended for a reason of its own.
  pthread_kill(watcher.native_handle(), SIGUSR1);
  watcher.join();
  LogLine("qrv-update-server: stopped");
  return ok ? 0 : 1;
}

int AddDevice(const std::string& root, const std::string& database, const std::string& serial) {
  std::string password;
  if (!std::getline(std::cin, password)) {
    std::fprintf(stderr, "qrv-update-server: no password on standard input\n");
    return 1;
  }
  if (!password.empty() && password.back() == '\r') {
    password.pop_back();
  }
  std::unique_ptr<Store> store = OpenStoreForCommand(root, database);
  if (!store) {
    return 1;
  }
  DeviceStore devices(store.get());
  std::string error;
  if (!devices.Add(serial, password, &error)) {
    std::fprintf(stderr, "qrv-update-server: %s\n", error.c_str());
    return 1;
  }
  std::fprintf(stderr, "device %s added\n", serial.c_str());
  return 0;
}

int ImportDevicesFile(const std::string& root, const std::string& database, const std::string& file) {
  std::ifstream csv(file, std::ios::binary);
  if (!csv) {
    std::fprintf(stderr, "qrv-update-server: cannot read %s\n", file.c_str());
    return 1;
  }
  std::unique_ptr<Store> store = OpenStoreForCommand(root, database);
  if (!store) {
    return 1;
  }
  ImportReport report = ImportDevices(*store, csv, std::max(1u, std::thread::hardware_concurrency()));
  for (const std::string& line : report.rejected) {
    std::fprintf(stderr, "%s: %s\n", file.c_str(), line.c_str());
  }
  std::printf("%zu devices registered (%zu passwords hashed, %zu stored hashes), %zu lines rejected\n",
              report.hashed + report.stored, report.hashed, report.stored, report.rejected.size());
  if (!report.error.empty()) {
    std::fprintf(stderr, "qrv-update-server: import stopped: %s\n", report.error.c_str());
    return 1;
  }
  return report.rejected.empty() ? 0 : 1;
}

// One line from standard input; on a terminal, asked for with the echo off.
bool ReadSecretLine(const char* prompt, std::string* line) {
  termios saved{};
  bool terminal = ::isatty(0) && ::tcgetattr(0, &saved) == 0;
  if (terminal) {
    termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    ::tcsetattr(0, TCSAFLUSH, &quiet);
    std::fprintf(stderr, "%s", prompt);
  }
  bool ok = static_cast<bool>(std::getline(std::cin, *line));
  if (terminal) {
    ::tcsetattr(0, TCSAFLUSH, &saved);
    std::fprintf(stderr, "\n");
  }
  if (ok && !line->empty() && line->back() == '\r') {
    line->pop_back();
  }
  return ok;
}

// The console's operator password, never taken from the command line where `ps` shows it.
int SetAdminPassword(const std::string& root, const std::string& database) {
  constexpr size_t kMinBytes = 10;
  std::string password;
  if (!ReadSecretLine("Operator password: ", &password)) {
    std::fprintf(stderr, "qrv-update-server: no password on standard input\n");
    return 1;
  }
  if (password.size() < kMinBytes || password.size() > kMaxPasswordBytes) {
    std::fprintf(stderr, "qrv-update-server: the password wants %zu to %zu bytes\n", kMinBytes, kMaxPasswordBytes);
    return 1;
  }
  if (::isatty(0)) {
    std::string again;
    if (!ReadSecretLine("Again: ", &again) || again != password) {
      std::fprintf(stderr, "qrv-update-server: the passwords differ\n");
      return 1;
    }
  }
  std::string record = HashPassword(password);
  std::unique_ptr<Store> store = OpenStoreForCommand(root, database);
  if (!store) {
    return 1;
  }
  std::string error;
  if (record.empty() || !store->SetAdminPassword(record, &error)) {
    std::fprintf(stderr, "qrv-update-server: password not set: %s\n",
                 record.empty() ? "no random bytes" : error.c_str());
    return 1;
  }
  std::fprintf(stderr, "operator password set; every console session was ended\n");
  return 0;
}

// remove-device, disable-device, enable-device.
int ChangeDevice(const std::string& command, const std::string& root, const std::string& database,
                 const std::string& serial) {
  std::unique_ptr<Store> store = OpenStoreForCommand(root, database);
  if (!store) {
    return 1;
  }
  DeviceStore devices(store.get());
  Wrote done =
      command == "remove-device" ? devices.Remove(serial) : devices.SetDisabled(serial, command == "disable-device");
  if (done.failed()) {
    std::fprintf(stderr, "qrv-update-server: device %s not changed: %s\n", serial.c_str(), done.error().c_str());
    return 1;
  }
  if (!done.took()) {
    std::fprintf(stderr, "qrv-update-server: no device %s\n", serial.c_str());
    return 1;
  }
  const char* what = command == "remove-device" ? "removed" : command == "disable-device" ? "disabled" : "enabled";
  std::fprintf(stderr, "device %s %s\n", serial.c_str(), what);
  return 0;
}

int RunCommand(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) {
    Usage();
    return 2;
  }
  std::string command = args[0];
  std::string root;
  std::string database;
  ServeFlags serve;
  std::vector<std::string> rest;
  std::string front;
  // Each flag with the value it takes, which a flag given last without one is told it lacks.
  const struct {
    const char* name;
    std::string* value;
    const char* wants;
  } valued[] = {{"--root", &root, "a folder"},
                {"--database", &database, "a postgresql:// URL"},
                {"--listen", &serve.listen, "HOST:PORT"},
                {"--front-address", &front, "an address"},
                {"--tls-cert", &serve.tlsCert, "a PEM file"},
                {"--tls-key", &serve.tlsKey, "a PEM file"},
                {"--admin-listen", &serve.adminListen, "HOST:PORT"},
                {"--log-format", &serve.logFormat, "text or json"},
                {"--instance", &serve.instance, "a name"},
                {"--log-retention-days", &serve.logRetentionDays, "a number of days"},
                {"--log-quota-mb", &serve.logQuotaMb, "a number of MB"}};
  bool serveFlags = false;
  for (size_t i = 1; i < args.size(); ++i) {
    if (args[i] == "--no-forms") {
      serve.noForms = true;
      serveFlags = true;
      continue;
    }
    auto flag = std::find_if(std::begin(valued), std::end(valued), [&](const auto& v) { return args[i] == v.name; });
    if (flag == std::end(valued)) {
      rest.push_back(args[i]);
      continue;
    }
    if (i + 1 == args.size()) {
      std::fprintf(stderr, "qrv-update-server: %s wants %s after it\n", flag->name, flag->wants);
      return 2;
    }
    *flag->value = args[++i];
    if (flag->value == &front) serve.fronts.push_back(front);
    serveFlags = serveFlags || (flag->value != &root && flag->value != &database);
  }
  if (root.empty()) {
    Usage();
    return 2;
  }
  if (command == "serve" && rest.empty()) {
    return Serve(root, database, serve);
  }
  if (!serveFlags) {
    if (std::optional<int> status = RunReleaseCommand(command, root, database, rest)) {
      return *status;
    }
    if (std::optional<int> status = RunInventoryCommand(command, root, database, rest)) {
      return *status;
    }
    if (std::optional<int> status = RunRolloutCommand(command, root, database, rest)) {
      return *status;
    }
  }
  if (command == "set-admin-password" && rest.empty() && !serveFlags) {
    return SetAdminPassword(root, database);
  }
  bool adminOnly = rest.size() == 1 && !serveFlags;
  if (command == "add-device" && adminOnly) {
    return AddDevice(root, database, rest[0]);
  }
  if (command == "import-devices" && adminOnly) {
    return ImportDevicesFile(root, database, rest[0]);
  }
  if ((command == "remove-device" || command == "disable-device" || command == "enable-device") && adminOnly) {
    return ChangeDevice(command, root, database, rest[0]);
  }
  Usage();
  return 2;
}

}  // namespace

}  // namespace qrv::server

int main(int argc, char** argv) { return qrv::server::RunCommand(argc, argv); }
