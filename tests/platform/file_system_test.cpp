// The file calls that the engine's code outside platform/ reaches the disk through.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <string>

#include "platform/file_system.h"
#include "support/files.h"
#include "support/test_home.h"

namespace {

TEST(FileSystemTest, AMissingNameIsToldApartFromOneThatCannotBeLookedAt) {
  TestHome home;
  WriteWholeFile(home.File("there"), "x");
  // A link that points to itself cannot be resolved (the lookup fails with too many levels of
  // links), so the name exists but cannot be looked at.
  ASSERT_EQ(0, ::symlink("loop", home.File("loop").c_str()));
  EXPECT_FALSE(FileIsMissing(home.File("there")));
  EXPECT_TRUE(FileIsMissing(home.File("gone")));
  // A lookup through a regular file fails because "there" is not a folder, and that is reported as
  // missing.
  EXPECT_TRUE(FileIsMissing(home.File("there/below")));  // a file on the way is no folder
  // Names the system cannot look up are not said to be missing.
  EXPECT_FALSE(FileIsMissing(home.File("loop")));
  // A 300-character name is longer than the usual 255-byte limit on one name, so the lookup fails
  // with a name-too-long error, not with not-found.
  EXPECT_FALSE(FileIsMissing(home.File(std::string(300, 'n'))));
}

TEST(FileSystemTest, EachOpeningStartsWhereItSays) {
  TestHome home;
  const std::string path = home.File("file");
  // Reading never creates the file: with nothing at the path, kRead gives null.
  EXPECT_EQ(nullptr, OpenFile(path, FileOpening::kRead));

  std::FILE* update = OpenFile(path, FileOpening::kUpdate);  // created when missing
  ASSERT_NE(nullptr, update);
  std::fputs("hello", update);
  std::fclose(update);
  update = OpenFile(path, FileOpening::kUpdate);  // kept when there
  ASSERT_NE(nullptr, update);
  char first[6] = {};
  // The second kUpdate opening kept the contents and starts reading at the beginning, so the first
  // 5 bytes are the ones written before.
  EXPECT_EQ(5u, std::fread(first, 1, 5, update));
  EXPECT_STREQ("hello", first);
  std::fclose(update);

  // kAppend adds to the end, so the file then reads "hello world".
  std::FILE* append = OpenFile(path, FileOpening::kAppend);
  ASSERT_NE(nullptr, append);
  std::fputs(" world", append);
  std::fclose(append);
  std::string text;
  ASSERT_TRUE(ReadFileContents(path, text));
  EXPECT_EQ("hello world", text);

  std::FILE* write = OpenFile(path, FileOpening::kWrite);  // emptied
  ASSERT_NE(nullptr, write);
  std::fclose(write);
  ASSERT_TRUE(ReadFileContents(path, text));
  EXPECT_EQ("", text);
  // Reading a missing file returns false.
  EXPECT_FALSE(ReadFileContents(home.File("gone"), text));
}

TEST(FileSystemTest, FilesAreRenamedCutAndDeleted) {
  TestHome home;
  WriteWholeFile(home.File("a"), "0123456789");
  // The 10-byte file is cut to its first 4 bytes, and after the rename those bytes are found under
  // "b".
  ASSERT_TRUE(SetFileSize(home.File("a"), 4));
  ASSERT_TRUE(RenameFile(home.File("a"), home.File("b")));
  EXPECT_TRUE(FileIsMissing(home.File("a")));
  EXPECT_EQ("0123", ReadWholeFile(home.File("b")));
  EXPECT_TRUE(DeleteFile(home.File("b")));
  EXPECT_TRUE(FileIsMissing(home.File("b")));
  // Once "b" is gone, deleting, renaming and resizing it each return false.
  EXPECT_FALSE(DeleteFile(home.File("b")));
  EXPECT_FALSE(RenameFile(home.File("b"), home.File("c")));
  EXPECT_FALSE(SetFileSize(home.File("b"), 0));
}

TEST(FileSystemTest, FoldersAreMadeWithTheFoldersAboveThem) {
  TestHome home;
  CreateFolders(home.File("one/two/three"));
  FileFacts facts;
  ASSERT_TRUE(GetFileFacts(home.File("one/two/three"), facts));
  EXPECT_TRUE(facts.isFolder);
  // Creating a folder tree that already exists is accepted, and the folder stays in place.
  CreateFolders(home.File("one/two/three"));  // already there: no harm
  ASSERT_TRUE(GetFileFacts(home.File("one/two/three"), facts));
  EXPECT_TRUE(facts.isFolder);
}

}  // namespace
