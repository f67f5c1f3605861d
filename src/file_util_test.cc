/*
 * Tests of the path and file helpers, each run in its own temporary directory. They cover lexical
 * cleaning and joining, atomic writes that leave no temporary file behind, the mode and link
 * handling of replaceFileContent, link loops, not-found errors, and the byte bound of readFd on
 * both files and pipes.
 */
#include "file_util.h"

#include <fcntl.h>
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
  // Each pair is an input and its expected output. The empty path and "a/.." both clean to ".",
  // and "..." is an ordinary name.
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
  // Counts the directory's entries, so a test can show that a failed write left no temporary file
  // beside the target.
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
  // The lambda confines the file size limit to the write, so the reads that follow run without it;
  // the 4096-byte write cannot fit under 1024 and fails.
  Status s = [&] {
    FileSizeLimit limit(1024);
    EXPECT_TRUE(limit.applied());
    return writeFileAtomic(path, std::string(4096, 'n'), 0600);
  }();
  ASSERT_FALSE(s.ok());
  // The message must start with "write <path>.tmp-", showing that the failure came from the staged
  // temporary file and not from the target.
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
  // The target gets a mode different from modeWhenNew, so finding 0604 afterwards shows that the
  // existing mode was carried over instead of 0600.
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
  // a and b point at each other, so followSymlinks gives up after its hop limit.
  EXPECT_FALSE(followSymlinks(dir_ / "a").ok());
  EXPECT_FALSE(replaceFileContent(dir_ / "a", "x", 0600).ok());

  Result<std::string> missing = readFile(dir_ / "none");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().kind(), kNotFound);
  EXPECT_EQ(missing.error().message(), "open " + (dir_ / "none") + ": no such file or directory");
  EXPECT_TRUE(removeFileIfExists(dir_ / "none").ok());
}

TEST_F(FileWrite, ReadFdStopsAtTheBoundWhateverTheSourceSaysItsSizeIs) {
  // readFd reads in 4096-byte chunks. For the file, 8192 bytes fill two reads and fit exactly,
  // while with a bound of 4096 a 5000-byte source fits in the first read and fails on the 904
  // bytes of the second.
  const struct {
    std::size_t size;
    std::size_t maxBytes;
    bool fits;
  } cases[] = {
      {0, 0, true},        {0, 10, true},       {10, 10, true},
      {11, 10, false},     {1, 0, false},       {8192, 8192, true},  // whole read buffers
      {8193, 8192, false}, {5000, 4096, false},  // over the bound within the second read
      {4096, 5000, true},
  };
  for (const auto& c : cases) {
    const std::string content(c.size, 'r');
    const std::string want =
        dir_ / "file" + ": larger than " + std::to_string(c.maxBytes) + " bytes";
    // A regular file, whose size fstat knows, and a pipe, whose size nothing
    // tells in advance: the bound holds for what is read in both.
    writeTextFile(dir_ / "file", content);
    Fd file(::open((dir_ / "file").c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(file.valid());
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    Fd reader(ends[0]);
    Fd writer(ends[1]);
    ASSERT_EQ(::write(writer.get(), content.data(), content.size()),
              static_cast<ssize_t>(content.size()));
    // Closing the write end lets the reader see end of file once the content is drained.
    writer.reset();
    for (const Fd* fd : {&file, &reader}) {
      SCOPED_TRACE(std::to_string(c.size) + " bytes, at most " + std::to_string(c.maxBytes) +
                   (fd == &file ? ", file" : ", pipe"));
      Result<std::string> got = readFd(fd->get(), dir_ / "file", c.maxBytes);
      if (c.fits) {
        ASSERT_TRUE(got.ok()) << got.error().message();
        EXPECT_EQ(*got, content);
      } else {
        ASSERT_FALSE(got.ok());
        EXPECT_EQ(got.error().message(), want);
      }
    }
  }
}

TEST_F(FileWrite, ReadFdNamesThePathInAReadError) {
  Fd dir(::open(dir_.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(dir.valid());
  Result<std::string> got = readFd(dir.get(), dir_.path(), 10);
  ASSERT_FALSE(got.ok());
  // Reading a directory descriptor fails with EISDIR, whose reason osError lower-cases.
  EXPECT_EQ(got.error().message(), "read " + dir_.path() + ": is a directory");

  writeTextFile(dir_ / "big", std::string(11, 'b'));
  Result<std::string> big = readFile(dir_ / "big", 10);
  ASSERT_FALSE(big.ok());
  EXPECT_EQ(big.error().message(), dir_ / "big" + ": larger than 10 bytes");
  // A bound equal to the file's size is not exceeded.
  EXPECT_EQ(*readFile(dir_ / "big", 11), std::string(11, 'b'));
}

}  // namespace
}  // namespace dorv
