/*
 * Loads libc to check a function lookup that succeeds, the message for a missing symbol and the
 * message for a library that cannot be loaded. It then reads the test binary's dynamic section to
 * check that libcurl and Botan are not linked at start-up.
 */
#include "shared_library.h"

#include <string>

#include <gtest/gtest.h>

#include "support/process.h"

namespace dorv {
namespace {

TEST(SharedLibrary, FindsFunctionsAndSaysWhatIsMissing) {
  Result<SharedLibrary> libc = SharedLibrary::open("libc.so.6");
  ASSERT_TRUE(libc.ok()) << libc.error().message();
  int (*absolute)(int) = nullptr;
  ASSERT_TRUE(libc->function("abs", absolute).ok());
  EXPECT_EQ(absolute(-3), 3);

  int (*missing)() = nullptr;
  Status s = libc->function("no_such_function_in_libc", missing);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(), "libc.so.6 has no no_such_function_in_libc");
  // A failed lookup leaves the out pointer as it was.
  EXPECT_EQ(missing, nullptr);

  Result<SharedLibrary> absent = SharedLibrary::open("libdorv-absent.so.0");
  ASSERT_FALSE(absent.ok());
  // Only the prefix is checked, since the dynamic loader's reason text varies.
  EXPECT_EQ(absent.error().message().rfind("could not load libdorv-absent.so.0: ", 0), 0u)
      << absent.error().message();
}

// libcurl and Botan are loaded when first needed, never at start-up.
TEST(SharedLibrary, TheProgramStartsWithoutCurlOrBotan) {
  testing::ProcessOptions options;
  const testing::ProcessResult needed =
      testing::runProcess({"readelf", "-d", DORV_BINARY_FOR_UNITS}, options);
  ASSERT_EQ(needed.exitCode, 0) << needed.err;
  // Requiring NEEDED entries keeps the absence checks below from passing on empty or unexpected
  // readelf output.
  ASSERT_NE(needed.out.find("(NEEDED)"), std::string::npos);
  EXPECT_EQ(needed.out.find("libcurl"), std::string::npos) << needed.out;
  EXPECT_EQ(needed.out.find("libbotan"), std::string::npos) << needed.out;
}

}  // namespace
}  // namespace dorv
