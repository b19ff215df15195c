#include "cli/release_commands.h"

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <memory>

#include "fleet/releases.h"
#include "store/store.h"

namespace qrv::server {

namespace fs = std::filesystem;

namespace {

std::optional<int64_t> ParsePositive(const std::string& text) {
  if (text.empty() || text.size() > 18 || text.find_first_not_of("0123456789") != std::string::npos) {
    return std::nullopt;
  }
  return std::stoll(text);
}

int PublishCommand(Store& store, const fs::path& root, const std::string& tree, fs::path manifest, bool stage) {
  if (manifest.empty()) {
    manifest = root / "manifest-check.txt";
  }
  std::error_code ec;
  if (!fs::is_directory(root, ec)) {
    std::fprintf(stderr, "qrv-update-server: %s is not a folder\n", root.c_str());
    return 1;
  }
  PublishReport report = Publish(store, root, tree, manifest, !stage);
  for (const std::string& line : report.skipped) {
    std::fprintf(stderr, "%s\n", line.c_str());
  }
  if (!report.id) {
    std::fprintf(stderr, "qrv-update-server: not published: %s\n", report.error.c_str());
    return 1;
  }
  std::printf("%zu files, %llu bytes, %zu new objects, %zu compressed, %zu deltas; release %lld is %s\n%lld\n",
              report.files, static_cast<unsigned long long>(report.bytes), report.newObjects, report.compressed,
              report.deltas, static_cast<long long>(*report.id), stage ? "staged (not current)" : "current",
              static_cast<long long>(*report.id));
  return 0;
}

int ListCommand(Store& store) {
  Found<std::vector<ReleaseRow>> releases = store.ListReleases();
  if (releases.failed()) {
    std::fprintf(stderr, "qrv-update-server: cannot read the releases: %s\n", releases.error().c_str());
    return 1;
  }
  std::printf("%-8s %-19s %8s %14s %s\n", "id", "created (UTC)", "files", "bytes", "current");
  for (const ReleaseRow& row : *releases) {
    std::printf("%-8lld %-19s %8u %14llu %s\n", static_cast<long long>(row.id), UtcTime(row.createdMs).c_str(),
                row.files, static_cast<unsigned long long>(row.bytes), row.current ? "*" : "");
  }
  return 0;
}

int PruneCommand(Store& store, const fs::path& root, size_t keep) {
  PruneReport report = Prune(store, root, keep);
  for (int64_t id : report.removed) {
    std::printf("removed release %lld\n", static_cast<long long>(id));
  }
  for (int64_t id : report.keptForSessions) {
    std::printf("kept release %lld: a live session was listed from it\n", static_cast<long long>(id));
  }
  std::printf("removed %zu objects (%llu bytes); %zu unnamed objects are younger than %lld min and stay\n",
              report.objectsRemoved, static_cast<unsigned long long>(report.objectBytesRemoved), report.objectsTooYoung,
              static_cast<long long>(kObjectGrace.count() / 60));
  if (!report.error.empty()) {
    std::fprintf(stderr, "qrv-update-server: %s\n", report.error.c_str());
    return 1;
  }
  return 0;
}

}  // namespace

bool EnsureRootFolder(const std::string& root) {
  std::error_code ec;
  if (fs::exists(root, ec)) return true;
  if (!fs::create_directories(root, ec) && ec) {
    std::fprintf(stderr, "qrv-update-server: cannot create the root folder %s: %s\n", root.c_str(),
                 ec.message().c_str());
    return false;
  }
  std::fprintf(stderr, "qrv-update-server: created the root folder %s\n", root.c_str());
  return true;
}

std::unique_ptr<Store> OpenStoreForCommand(const std::string& root, const std::string& database) {
  if (!EnsureRootFolder(root)) return nullptr;
  std::string error;
  std::unique_ptr<Store> store = OpenStore(root, database, &error);
  if (!store) {
    std::fprintf(stderr, "qrv-update-server: %s\n", error.c_str());
  }
  return store;
}

std::optional<int> RunReleaseCommand(const std::string& command, const std::string& root, const std::string& database,
                                     const std::vector<std::string>& rest) {
  std::string manifest;
  std::string keepText;
  bool stage = false;
  std::vector<std::string> operands;
  for (size_t i = 0; i < rest.size(); ++i) {
    if (command == "publish" && rest[i] == "--manifest-check" && i + 1 < rest.size()) {
      manifest = rest[++i];
    } else if (command == "publish" && rest[i] == "--stage") {
      stage = true;
    } else if (command == "prune" && rest[i] == "--keep" && i + 1 < rest.size()) {
      keepText = rest[++i];
    } else {
      operands.push_back(rest[i]);
    }
  }
  bool known = (command == "publish" && operands.size() == 1) || (command == "releases" && operands.empty()) ||
               (command == "make-current" && operands.size() == 1) ||
               (command == "prune" && operands.empty() && !keepText.empty());
  if (!known) {
    return std::nullopt;
  }
  std::optional<int64_t> number = ParsePositive(command == "prune" ? keepText : operands.empty() ? "0" : operands[0]);
  if (command == "prune" && !number) {
    std::fprintf(stderr, "qrv-update-server: --keep wants a number\n");
    return 2;
  }
  if (command == "make-current" && !number) {
    std::fprintf(stderr, "qrv-update-server: no release %s\n", operands[0].c_str());
    return 1;
  }
  std::unique_ptr<Store> store = OpenStoreForCommand(root, database);
  if (!store) {
    return 1;
  }
  if (command == "publish") {
    return PublishCommand(*store, root, operands[0], manifest, stage);
  }
  if (command == "releases") {
    return ListCommand(*store);
  }
  if (command == "make-current") {
    Wrote made = store->MakeCurrent(*number);
    if (made.failed()) {
      std::fprintf(stderr, "qrv-update-server: release %s not made current: %s\n", operands[0].c_str(),
                   made.error().c_str());
      return 1;
    }
    if (!made.took()) {
      std::fprintf(stderr, "qrv-update-server: no release %s\n", operands[0].c_str());
      return 1;
    }
    std::printf("release %lld is current\n", static_cast<long long>(*number));
    return 0;
  }
  return PruneCommand(*store, root, static_cast<size_t>(*number));
}

}  // namespace qrv::server
