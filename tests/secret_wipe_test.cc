// Freed memory must not hold a password: every C++ heap block this thread
// frees while a login runs is searched for the password. A binary of its own,
// since it replaces the global operator delete.
// Outside the search every freed block is zeroed first, so that a block the
// setup freed (the test's own copies of the secret) and the allocator hands out
// again cannot carry an old copy into the search in the part its new owner
// never wrote: what the search finds was written while it ran.
// The replacement below frees with free() what the default operator new
// allocated with malloc(), as libstdc++ itself does.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <malloc.h>
#include <string.h>

#include <cstdlib>
#include <new>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "api_client.h"
#include "payload_print.h"
#include "service.h"
#include "support/raw_http_server.h"

namespace {

thread_local bool scanning = false;
std::string_view needle;
int blocksHoldingTheNeedle = 0;

void inspect(void* p) {
  if (p == nullptr) return;
  const std::size_t size = malloc_usable_size(p);
  if (scanning && !needle.empty() && memmem(p, size, needle.data(), needle.size()) != nullptr) {
    ++blocksHoldingTheNeedle;
  }
  memset(p, 0, size);
}

}  // namespace

void operator delete(void* p) noexcept {
  inspect(p);
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  inspect(p);
  std::free(p);
}

namespace dorv {
namespace {

TEST(SecretWipe, ALoginLeavesNoFreedBlockHoldingThePassword) {
  testing::RawHttpServer server;
  server.setFallback({200, R"({"token": "t", "expiresAt": "2030-01-01T00:00:00Z"})"});
  const std::string password = "correct horse battery staple, long enough to leave SSO";
  needle = std::string_view(password).substr(8, 24);
  apiClient client = newClient(server.url(), "");
  scanning = true;
  Result<tokenResponse> token = login(client, "alice", password);
  scanning = false;
  ASSERT_TRUE(token.ok()) << token.error().message();
  EXPECT_EQ(blocksHoldingTheNeedle, 0);
}

TEST(SecretWipe, ReadingAndShowingARecordLeavesNoFreedBlockHoldingItsSecrets) {
  const std::string password(200, 'p');
  const std::string text = R"({"username":"al","password":")" + password + R"(","privateKey":")" +
                           std::string(3000, 'k') + R"(","options":[{"k":"Port","v":22}]})";
  for (const std::string& secret : {password, std::string(3000, 'k')}) {
    needle = std::string_view(secret).substr(0, 64);
    blocksHoldingTheNeedle = 0;
    scanning = true;
    {
      Result<payload> p = parseJSONObject(text);
      ASSERT_TRUE(p.ok()) << p.error().message();
      // Growing many times over, from the small-text buffer up.
      SecureText shown;
      renderPayload(*p, shown);
      for (int i = 0; i < 8; ++i) shown += secret;
      EXPECT_NE(shown.view().find(needle), std::string_view::npos);
    }
    scanning = false;
    EXPECT_EQ(blocksHoldingTheNeedle, 0);
  }
}

}  // namespace
}  // namespace dorv
