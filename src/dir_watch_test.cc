/*
 * Tests DirectoryWatch against real directories under /tmp. A fixture makes two watched
 * directories, a and b, each holding one file, and removes the whole tree after each test. One
 * test touches files in each way the watch reports and checks that the next call to changes()
 * names exactly those paths and the call after it names none. The other removes or renames a
 * watched directory and checks that everything counts as changed until the directory exists again
 * and one full call has passed.
 */
#include "dir_watch.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>

namespace dorv {
namespace {

class DirectoryWatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char dirTemplate[] = "/tmp/dorv-watch-XXXXXX";
    // mkdtemp fills in the XXXXXX in the buffer and creates the directory, so each test gets its
    // own tree.
    root_ = mkdtemp(dirTemplate);
    a_ = root_ + "/a";
    b_ = root_ + "/b";
    std::filesystem::create_directory(a_);
    std::filesystem::create_directory(b_);
    write(a_ + "/one", "1");
    write(b_ + "/two", "2");
  }
  void TearDown() override { std::filesystem::remove_all(root_); }
  static void write(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::trunc) << text;
  }
  std::string root_, a_, b_;
};

// The first look reports everything; later ones exactly the paths touched,
// in whichever way, and nothing when nothing was.
TEST_F(DirectoryWatchTest, ReportsThePathsTouchedSinceTheLastLook) {
  DirectoryWatch watch({a_, b_});
  // The first call reports everything; the second, with nothing touched in between, must report an
  // empty set and not everything.
  EXPECT_TRUE(watch.changes().everything);
  const DirectoryWatch::Changes quiet = watch.changes();
  EXPECT_FALSE(quiet.everything);
  EXPECT_TRUE(quiet.paths.empty());
  EXPECT_FALSE(quiet.touched(a_ + "/one"));

  const struct {
    std::string name;
    std::function<void()> touch;
    std::set<std::string> want;
  } cases[] = {
      {"written", [&] { write(a_ + "/one", "changed"); }, {a_ + "/one"}},
      {"removed", [&] { std::remove((b_ + "/two").c_str()); }, {b_ + "/two"}},
      {"made", [&] { write(b_ + "/two", "again"); }, {b_ + "/two"}},
      {"renamed over",
       [&] {
         write(a_ + "/tmp", "x");
         // The write creates tmp and the rename replaces one, so both names are expected.
         std::rename((a_ + "/tmp").c_str(), (a_ + "/one").c_str());
       },
       {a_ + "/tmp", a_ + "/one"}},
      {"its mode changed",
       [&] { ASSERT_EQ(::chmod((b_ + "/two").c_str(), 0600), 0); },
       {b_ + "/two"}},
      {"truncated", [&] { ASSERT_EQ(::truncate((a_ + "/one").c_str(), 0), 0); }, {a_ + "/one"}},
      {"a file elsewhere", [&] { write(root_ + "/other", "x"); }, {}},
  };
  // The cases share one watch and run in order: "made" recreates the file that "removed" deleted.
  for (const auto& c : cases) {
    c.touch();
    const DirectoryWatch::Changes changes = watch.changes();
    EXPECT_FALSE(changes.everything) << c.name;
    EXPECT_EQ(changes.paths, c.want) << c.name;
    // A second call straight after must be empty, so each change is reported exactly once.
    EXPECT_TRUE(watch.changes().paths.empty()) << c.name << ": reported once";
  }
}

// A watched directory removed or renamed: the kernel can no longer tell, so
// everything counts as changed until the directory is watched again.
TEST_F(DirectoryWatchTest, ADirectoryGoneMeansEverythingUntilWatchedAgain) {
  // Each pass uses a fresh watch; the first pass ends by recreating b_ with its file, so the
  // second pass starts from the same layout.
  for (const bool renamed : {false, true}) {
    DirectoryWatch watch({a_, b_});
    watch.changes();
    if (renamed) {
      std::filesystem::rename(b_, root_ + "/b-old");
    } else {
      std::filesystem::remove_all(b_);
    }
    EXPECT_TRUE(watch.changes().everything) << renamed;
    // Still missing: nothing can be watched there.
    if (renamed) std::filesystem::remove_all(root_ + "/b-old");
    EXPECT_TRUE(watch.changes().everything) << renamed;
    std::filesystem::create_directory(b_);
    // Events between the loss and the new watch were missed, so this call still reports
    // everything; from here on b_ is watched again.
    EXPECT_TRUE(watch.changes().everything) << renamed << ": the unwatched time";
    write(b_ + "/two", "2");
    const DirectoryWatch::Changes after = watch.changes();
    EXPECT_FALSE(after.everything) << renamed;
    EXPECT_EQ(after.paths, std::set<std::string>{b_ + "/two"}) << renamed;
  }
}

}  // namespace
}  // namespace dorv
