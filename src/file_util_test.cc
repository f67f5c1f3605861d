#include "file_util.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "support/file_size_limit.h"
#include "support/process.h"

namespace dorv {
namespace {

using namespace dorv::testing;

TEST(CleanPath, IsLexicalAndResolvesDotsAgainstThePartBefore) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "."},
      {".", "."},
      {"/", "/"},
      {"//a//b//", "/a/b"},
      {"a/./b/.", "a/b"},
      {"a/b/../c", "a/c"},
      {"a/..", "."},
      {"a/../..", ".."},
      {"../../a", "../../a"},
      {"/../a", "/a"},  // nothing above the root
      {"/a/b/../../..", "/"},
      {"a/.../b", "a/.../b"},  // only "." and ".." are special
  };
  for (const auto& [path, want] : cases) EXPECT_EQ(cleanPath(path), want) << '"' << path << '"';
}

TEST(JoinPath, SkipsEmptyPartsAndCleansTheResult) {
  EXPECT_EQ(joinPath({"/run/user/1", "", "dorv/", "keys"}), "/run/user/1/dorv/keys");
  EXPECT_EQ(joinPath({"a", "../b"}), "b");
  EXPECT_EQ(joinPath({"", ""}), "");
}

class FileWrite : public ::testing::Test {
 protected:
  std::size_t entries() const {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir_.path())) ++n;
    return n;
  }
  TempDir dir_;
};

TEST_F(FileWrite, AFailedWriteLeavesThePreviousFileByteForByteAndNoTemporaryFile) {
  const std::string path = dir_ / "file";
  writeTextFile(path, "before\n");
  Status s = [&] {
    FileSizeLimit limit(1024);
    EXPECT_TRUE(limit.applied());
    return writeFileAtomic(path, std::string(4096, 'n'), 0600);
  }();
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message().rfind("write " + path + ".tmp-", 0), 0u) << s.error().message();
  EXPECT_EQ(readTextFile(path), "before\n");
  EXPECT_EQ(entries(), 1u);
}

TEST_F(FileWrite, ANewFileGetsItsModeAndAReplacedLinkStaysALink) {
  const std::string path = dir_ / "new";
  ASSERT_TRUE(writeFileAtomic(path, "x", 0640).ok());
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);

  writeTextFile(dir_ / "target", "old");
  chmod((dir_ / "target").c_str(), 0604);
  ASSERT_EQ(symlink("target", (dir_ / "link").c_str()), 0);
  ASSERT_TRUE(replaceFileContent(dir_ / "link", "new", 0600).ok());
  EXPECT_TRUE(std::filesystem::is_symlink(dir_ / "link"));
  EXPECT_EQ(readTextFile(dir_ / "target"), "new");
  ASSERT_EQ(stat((dir_ / "target").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0604u);  // an existing file keeps its mode
}

TEST_F(FileWrite, ALoopOfLinksIsAnErrorAndMissingFilesHaveTheirKind) {
  ASSERT_EQ(symlink("b", (dir_ / "a").c_str()), 0);
  ASSERT_EQ(symlink("a", (dir_ / "b").c_str()), 0);
  EXPECT_FALSE(followSymlinks(dir_ / "a").ok());
  EXPECT_FALSE(replaceFileContent(dir_ / "a", "x", 0600).ok());

  Result<std::string> missing = readFile(dir_ / "none");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().kind(), kNotFound);
  EXPECT_EQ(missing.error().message(), "open " + (dir_ / "none") + ": no such file or directory");
  EXPECT_TRUE(removeFileIfExists(dir_ / "none").ok());
}

}  // namespace
}  // namespace dorv
