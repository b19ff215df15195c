// Log upload cases that need Linux: deletion made to fail, paths beyond MAX_PATH, "*" in names.
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "services/log_upload_fixture.h"

namespace qrv::test {
namespace {

namespace fsys = std::filesystem;

}  // namespace

// The posix backend shows the card root as the drive "C:\".
std::wstring MapCardLogRoot(const fsys::path&) { return L"C:\\logs"; }
void UnmapCardLogRoot() {}

namespace {

// Makes one file impossible to delete for this process and undoes it afterwards. Root may
// delete anything in a folder whose write bit is cleared, so root gets the immutable flag.
class Undeletable {
 public:
  explicit Undeletable(const fsys::path& file) : file_(file) {
    if (geteuid() != 0) {
      folder_ = file.parent_path();
      fsys::permissions(folder_, fsys::perms::owner_write | fsys::perms::group_write | fsys::perms::others_write,
                        fsys::perm_options::remove);
      active_ = true;
      return;
    }
    active_ = SetImmutable(true);
  }
  ~Undeletable() {
    if (!active_) {
      return;
    }
    if (!folder_.empty()) {
      fsys::permissions(folder_, fsys::perms::owner_write, fsys::perm_options::add);
      return;
    }
    SetImmutable(false);
  }
  bool active() const { return active_; }

 private:
  bool SetImmutable(bool on) {
    const int fd = open(file_.c_str(), O_RDONLY);
    if (fd < 0) {
      return false;
    }
    int flags = 0;
    bool done = ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    if (done) {
      flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
      done = ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    }
    close(fd);
    return done;
  }

  fsys::path file_;
  fsys::path folder_;
  bool active_ = false;
};

TEST_F(LogUploadTest, UndeletableFileStopsEveryLaterDeletion) {
  WriteCardFile(card_, "logs/L/x.log", "kept");
  // Add root files until the file system lists at least one before and one after L.
  std::vector<std::string> order;
  for (int i = 0; i < 40 && !HasEntriesAround(order, "L"); ++i) {
    WriteCardFile(card_, "logs/f" + std::to_string(i) + ".log", "root");
    order = ListingOrder("logs");
  }
  ASSERT_TRUE(HasEntriesAround(order, "L"));
  Undeletable lock(card_.Path() / "logs/L/x.log");
  if (!lock.active()) {
    GTEST_SKIP() << "no way to make a file undeletable here";
  }

  Walk();

  const Observed observed = Observe(server_.Requests());
  EXPECT_EQ(order.size(), observed.uploads.size());
  bool afterL = false;
  for (const std::string& entry : order) {
    SCOPED_TRACE(entry);
    if (entry == "L") {
      afterL = true;
      continue;
    }
    EXPECT_EQ(afterL, card_.Exists("logs/" + entry));
  }
  EXPECT_TRUE(card_.Exists("logs/L/x.log"));
  EXPECT_TRUE(card_.Exists("logs/L"));
  EXPECT_TRUE(card_.Exists("logs"));
  EXPECT_TRUE(failed_);
}

struct DeepCase {
  const char* name;
  std::string level;  // one folder name; four levels fit the buffers, five do not
};

TEST_F(LogUploadTest, FoldersBeyondTheBuffersAreKept) {
  const DeepCase cases[] = {
      // "C:\logs" + 5 x 251 + "\*.*" = 1266 units; four levels give 1015.
      {"over 1023 units", std::string(250, 'x')},
      // 80 three-byte characters: five levels are 416 units but 1216 bytes of UTF-8.
      {"over 1023 bytes of UTF-8",
       [] {
         std::string name;
         for (int i = 0; i < 80; ++i) name += "\xE3\x83\xAD";
         return name;
       }()},
  };
  for (const DeepCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempCard card;
    server_.ClearRequests();
    std::string four = "logs";
    for (int i = 0; i < 4; ++i) four += "/" + c.level;
    const std::string five = four + "/" + c.level;
    WriteCardFile(card, four + "/f4.log", "four");
    WriteCardFile(card, five + "/f5.log", "five");

    Walk();

    const Observed observed = Observe(server_.Requests());
    ASSERT_EQ(1u, observed.uploads.size());
    EXPECT_EQ("f4.log", observed.uploads[0].name);
    EXPECT_EQ(four.substr(5), observed.uploads[0].announcedDir);
    ASSERT_EQ(4u, observed.announcements.size());
    EXPECT_TRUE(fsys::exists(card.Path() / U8Path(five + "/f5.log")));
    EXPECT_TRUE(fsys::exists(card.Path() / "logs"));
    EXPECT_TRUE(failed_);
  }
}

TEST_F(LogUploadTest, FolderWithAWildcardInItsNameIsKept) {
  WriteCardFile(card_, "logs/a*b/x.log", "x");

  Walk();

  EXPECT_EQ(0u, server_.RequestCount());
  EXPECT_TRUE(card_.Exists("logs/a*b/x.log"));
  EXPECT_TRUE(failed_);
}

}  // namespace
}  // namespace qrv::test

namespace qrv::test {
namespace {

TEST_F(LogUploadTest, LinksOutOfTheTreeOrBackUpItAreNotWalked) {
  const fsys::path outside = card_.Path().parent_path() / (card_.Path().filename().string() + "-outside");
  WriteCardFile(card_, "../" + outside.filename().string() + "/private.txt", "not the device's");
  WriteCardFile(card_, "logs/a.log", "a");
  fsys::create_directory_symlink(outside, card_.Path() / "logs/out");
  fsys::create_directory_symlink(".", card_.Path() / "logs/loop");

  Walk();

  const Observed observed = Observe(server_.Requests());
  ASSERT_EQ(1u, observed.uploads.size());
  EXPECT_EQ("a.log", observed.uploads[0].name);
  EXPECT_TRUE(observed.announcements.empty());
  EXPECT_TRUE(fsys::exists(outside / "private.txt"));
  EXPECT_TRUE(card_.Exists("logs"));
  EXPECT_TRUE(failed_);
  fsys::remove_all(outside);
}

}  // namespace
}  // namespace qrv::test
