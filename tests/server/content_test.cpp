// The object store over the shared folder: found, missing and failed kept apart, and an object
// either stored whole or not at all.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "content/object_store.h"
#include "server_fixture.h"

namespace qrv::server::test {
namespace {

namespace fs = std::filesystem;

const std::string kDigest = std::string(64, 'a');
const std::string kOther = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

std::string ReadAll(int fd) {
  std::string out;
  char buffer[256];
  for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) out.append(buffer, static_cast<size_t>(n));
  return out;
}

bool Put(ObjectStore& objects, const std::string& digest, const std::string& bytes, std::string* error,
         bool* added = nullptr) {
  std::unique_ptr<ObjectWriter> writer = objects.Create(error);
  bool ignored = false;
  return writer && writer->Write(bytes.data(), bytes.size(), error) &&
         writer->Commit(digest, added ? added : &ignored, error);
}

TEST(FolderObjects, StoresAndOpensByDigest) {
  TempRepo repo;
  std::unique_ptr<ObjectStore> objects = OpenFolderObjects(repo.Root());
  std::string error;
  bool added = false;
  ASSERT_TRUE(Put(*objects, kDigest, "BFhello", &error, &added)) << error;
  EXPECT_TRUE(added);
  EXPECT_EQ(repo.Read("objects/aa/" + kDigest), "BFhello");
  Found<ObjectFile> found = objects->Open(kDigest);
  ASSERT_TRUE(found.ok()) << found.error();
  EXPECT_EQ(found->size, 7u);
  EXPECT_EQ(ReadAll(found->fd), "BFhello");
  ::close(found->fd);
  ASSERT_TRUE(objects->Exists(kDigest).ok());
  EXPECT_TRUE(*objects->Exists(kDigest));
  // Stored again, the object there is kept: nothing is left behind in the temporary folder.
  ASSERT_TRUE(Put(*objects, kDigest, "BFhello", &error, &added)) << error;
  EXPECT_FALSE(added);
  EXPECT_TRUE(fs::is_empty(repo.Root() / "objects" / "tmp"));
  Found<std::vector<ObjectEntry>> listed = objects->List();
  ASSERT_TRUE(listed.ok()) << listed.error();
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].digest, kDigest);
  EXPECT_EQ((*listed)[0].size, 7u);
}

TEST(FolderObjects, MissingIsNotAFailure) {
  TempRepo repo;
  std::unique_ptr<ObjectStore> objects = OpenFolderObjects(repo.Root());
  for (const std::string& digest : {kOther, std::string("../../state.db"), std::string(64, 'A')}) {
    Found<ObjectFile> found = objects->Open(digest);
    EXPECT_TRUE(found.missing()) << digest << ": " << found.error();
    Found<bool> exists = objects->Exists(digest);
    ASSERT_TRUE(exists.ok()) << digest;
    EXPECT_FALSE(*exists) << digest;
  }
}

TEST(FolderObjects, AnObjectThatCannotBeReadFails) {
  struct Case {
    const char* name;
    void (*plant)(const fs::path& path);
  };
  const Case cases[] = {
      {"a folder", [](const fs::path& path) { fs::create_directories(path); }},
      {"a link", [](const fs::path& path) { fs::create_symlink("/etc/hostname", path); }},
  };
  for (const Case& c : cases) {
    TempRepo repo;
    fs::path path = repo.Root() / "objects" / "aa" / kDigest;
    fs::create_directories(path.parent_path());
    c.plant(path);
    Found<ObjectFile> found = OpenFolderObjects(repo.Root())->Open(kDigest);
    EXPECT_TRUE(found.failed()) << c.name;
    EXPECT_FALSE(found.missing()) << c.name;
    EXPECT_NE(found.error().find(kDigest), std::string::npos) << c.name << ": " << found.error();
  }
}

TEST(FolderObjects, AnObjectNeverCommittedLeavesNothing) {
  TempRepo repo;
  std::unique_ptr<ObjectStore> objects = OpenFolderObjects(repo.Root());
  std::string error;
  {
    // Given up after part of the content.
    std::unique_ptr<ObjectWriter> writer = objects->Create(&error);
    ASSERT_TRUE(writer) << error;
    ASSERT_TRUE(writer->Write("BFha", 4, &error)) << error;
  }
  EXPECT_TRUE(objects->Open(kDigest).missing());
  EXPECT_TRUE(fs::is_empty(repo.Root() / "objects" / "tmp"));
  EXPECT_FALSE(Put(*objects, "not-a-digest", "BF", &error));
  EXPECT_NE(error.find("not-a-digest"), std::string::npos) << error;
  EXPECT_TRUE(fs::is_empty(repo.Root() / "objects" / "tmp"));
}

TEST(FolderObjects, ListsOnlyObjectsInTheirShards) {
  TempRepo repo;
  std::unique_ptr<ObjectStore> objects = OpenFolderObjects(repo.Root());
  Found<std::vector<ObjectEntry>> listed = objects->List();
  ASSERT_TRUE(listed.ok()) << "no objects/ yet is an empty store: " << listed.error();
  EXPECT_TRUE(listed->empty());
  std::string error;
  ASSERT_TRUE(Put(*objects, kOther, "BFx", &error)) << error;
  // Neither a name outside its shard, nor a shard reached through a link, nor a temporary file.
  std::ofstream(repo.Root() / "objects" / "01" / kDigest) << "BFy";
  fs::create_symlink(repo.Root() / "objects" / "01", repo.Root() / "objects" / "aa");
  std::ofstream(repo.Root() / "objects" / "tmp" / kDigest) << "BFz";
  listed = objects->List();
  ASSERT_TRUE(listed.ok()) << listed.error();
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].digest, kOther);
}

TEST(FolderObjects, RemoveIsDoneAlsoWhenNothingWasThere) {
  TempRepo repo;
  std::unique_ptr<ObjectStore> objects = OpenFolderObjects(repo.Root());
  std::string error;
  ASSERT_TRUE(Put(*objects, kDigest, "BF", &error)) << error;
  EXPECT_TRUE(objects->Remove(kDigest, &error)) << error;
  EXPECT_TRUE(objects->Open(kDigest).missing());
  EXPECT_TRUE(objects->Remove(kDigest, &error)) << error;
  // A folder in the object's place cannot be unlinked: that is a failure, named.
  fs::create_directories(repo.Root() / "objects" / "01" / kOther);
  EXPECT_FALSE(objects->Remove(kOther, &error));
  EXPECT_NE(error.find(kOther), std::string::npos) << error;
}

// A form is kept beside its object until the object goes; kept empty it says "tried, not worth
// sending", which is missing to a reader and present to a publish.
TEST(FolderObjects, FormsBelongToTheirObject) {
  TempRepo repo;
  std::unique_ptr<ObjectStore> objects = OpenFolderObjects(repo.Root());
  std::string error;
  const std::string delta = DeltaForm(std::string(32, 'b'));
  EXPECT_FALSE(objects->CreateForm(kDigest, kZstdForm, &error)) << "no object yet";
  EXPECT_NE(error.find(kDigest), std::string::npos) << error;
  ASSERT_TRUE(Put(*objects, kDigest, "BFhello", &error)) << error;
  ASSERT_TRUE(Put(*objects, kOther, "BFother", &error)) << error;
  for (const std::string& form : {std::string("../zst"), std::string("gz"), DeltaForm("short")}) {
    EXPECT_FALSE(objects->CreateForm(kDigest, form, &error)) << form;
    EXPECT_TRUE(objects->OpenForm(kDigest, form).missing()) << form;
  }
  {
    std::unique_ptr<FormWriter> dropped = objects->CreateForm(kDigest, kZstdForm, &error);
    ASSERT_TRUE(dropped) << error;
    ASSERT_TRUE(dropped->Write("part", 4, &error)) << error;
  }
  EXPECT_FALSE(*objects->HasForm(kDigest, kZstdForm)) << "never committed";
  std::unique_ptr<FormWriter> zst = objects->CreateForm(kDigest, kZstdForm, &error);
  ASSERT_TRUE(zst && zst->Write("small", 5, &error) && zst->Commit(&error)) << error;
  std::unique_ptr<FormWriter> tried = objects->CreateForm(kDigest, delta, &error);
  ASSERT_TRUE(tried && tried->Commit(&error)) << error;
  EXPECT_TRUE(fs::is_empty(repo.Root() / "objects" / "tmp"));

  Found<ObjectFile> opened = objects->OpenForm(kDigest, kZstdForm);
  ASSERT_TRUE(opened.ok()) << opened.error();
  EXPECT_EQ(ReadAll(opened->fd), "small");
  ::close(opened->fd);
  EXPECT_TRUE(objects->OpenForm(kDigest, delta).missing());
  EXPECT_TRUE(*objects->HasForm(kDigest, delta));
  EXPECT_TRUE(objects->OpenForm(kOther, kZstdForm).missing()) << "another object's form";
  Found<std::vector<ObjectEntry>> listed = objects->List();
  ASSERT_TRUE(listed.ok()) << listed.error();
  EXPECT_EQ(listed->size(), 2u) << "forms are no objects";

  // A form that is no file fails, as an object does.
  fs::create_directories(repo.Root() / "objects" / "01" / (kOther + "." + kZstdForm));
  EXPECT_TRUE(objects->OpenForm(kOther, kZstdForm).failed());

  ASSERT_TRUE(objects->Remove(kDigest, &error)) << error;
  EXPECT_FALSE(*objects->HasForm(kDigest, kZstdForm));
  EXPECT_FALSE(*objects->HasForm(kDigest, delta));
  EXPECT_TRUE(objects->Open(kOther).ok()) << "the other object stays";
}

}  // namespace
}  // namespace qrv::server::test
