/*
 * Gives a test its own folder under the system's temporary directory and makes it both the current
 * directory and the card root. The constructor remembers the former directory; the destructor goes
 * back there, adopts it as the root again and then deletes the folder. The current directory
 * belongs to the whole process, so two live cards must be nested, not overlapped.
 */
#include "support/temp_card.h"

#include <atomic>
#include <chrono>
#include <fstream>
#include <sstream>

#include "platform/files.h"

namespace qrv::test {

namespace fsys = std::filesystem;

namespace {
// Test names are UTF-8; a plain std::string path would be read in the ANSI code page on Windows.
fsys::path Utf8Path(const std::string& text) { return fsys::path(std::u8string(text.begin(), text.end())); }
}  // namespace

TempCard::TempCard() : previous_(fsys::current_path()) {
  static std::atomic<int> counter{0};
  const auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
  // The clock stamp tells runs apart, and the counter tells apart cards made within one clock
  // tick.
  path_ =
      fsys::temp_directory_path() / ("qrv-card-" + std::to_string(stamp) + "-" + std::to_string(counter.fetch_add(1)));
  fsys::create_directories(path_);
  fsys::current_path(path_);
  fs::AdoptCurrentDirAsCardRoot();
}

TempCard::~TempCard() {
  std::error_code ignored;
  // Leaving comes first, because Windows does not delete a directory that is in use as the current
  // one.
  fsys::current_path(previous_, ignored);
  fs::AdoptCurrentDirAsCardRoot();
  // A test may have taken write access away from the folder; the owner's rights are added back so
  // that the removal can work.
  fsys::permissions(path_, fsys::perms::owner_all, fsys::perm_options::add, ignored);
  fsys::remove_all(path_, ignored);
}

void TempCard::Write(const std::string& relative, const std::string& bytes) const {
  const fsys::path target = path_ / Utf8Path(relative);
  fsys::create_directories(target.parent_path());
  std::ofstream out(target, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string TempCard::Read(const std::string& relative, bool* exists) const {
  std::ifstream in(path_ / Utf8Path(relative), std::ios::binary);
  // Asked before reading, so it reflects whether the file opened.
  if (exists != nullptr) *exists = static_cast<bool>(in);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

bool TempCard::Exists(const std::string& relative) const { return fsys::exists(path_ / Utf8Path(relative)); }

}  // namespace qrv::test
