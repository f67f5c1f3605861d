/*
 * Tests the sealed listing copy without touching the disk. A copy sealed under one secret must
 * open to the same fetch time, server, user and records. Any change must make opening fail:
 * another secret, a flipped byte, a cut or lengthened file, a correctly sealed box with too little
 * inside, or a short secret. Further tests check --max-age, --online and DORV_MAX_AGE parsing, the
 * wording of describeAge, and the copy's path, setting environment variables through an EnvGuard
 * scoped to each case.
 */
#include "listing_copy.h"

#include <sodium.h>

#include <gtest/gtest.h>

#include "support/env_guard.h"

namespace dorv {
namespace {

// A 32-byte secret of one repeated byte; two different fill bytes give two different secrets.
SecureBytes secretOf(char fill) {
  return SecureBytes(std::string(32, fill));
}

// Records chosen to stress the encoding: a title with a newline, a ciphertext with an embedded NUL
// (built with an explicit length of 3 so the string keeps it), a negative epoch and a
// default-constructed record.
std::vector<credential> sampleRecords() {
  credential a;
  a.ID = "id-1";
  a.Type = "login";
  a.Title = "Web \n login";
  a.URL = "https://w.example";
  a.IconURL = "https://w.example/i.png";
  a.FolderID = "f";
  a.Nonce = "bm9uY2U=";
  a.Ciphertext = std::string("c\0t", 3);
  a.Epoch = -7;
  credential empty;
  return {a, empty};
}

// Joins every field of each record into one string so two record lists compare in a single
// EXPECT_EQ that prints both on failure; the '|' and brackets only separate fields for reading.
std::string summary(const std::vector<credential>& records) {
  std::string out;
  for (const credential& c : records) {
    out += "[" + c.ID + "|" + c.Type + "|" + c.Title + "|" + c.URL + "|" + c.IconURL + "|" +
           c.FolderID + "|" + c.Nonce + "|" + c.Ciphertext + "|" + std::to_string(c.Epoch) + "]";
  }
  return out;
}

TEST(ListingCopy, SealedCopyOpensToWhatWasSealed) {
  Result<std::string> file =
      sealListingCopy(1700000000, "http://v:1", "alice", sampleRecords(), secretOf('k'));
  ASSERT_TRUE(file.ok()) << file.error().message();
  // Finding "Web" or "alice" in the file would mean the title or user name was written in clear
  // rather than sealed.
  EXPECT_EQ(file->find("Web"), std::string::npos);
  EXPECT_EQ(file->find("alice"), std::string::npos);
  Result<ListingCopy> copy = openListingCopy(*file, secretOf('k'));
  ASSERT_TRUE(copy.ok()) << copy.error().message();
  EXPECT_EQ(copy->fetchedAt, 1700000000);
  EXPECT_EQ(copy->server, "http://v:1");
  EXPECT_EQ(copy->username, "alice");
  EXPECT_EQ(summary(copy->records), summary(sampleRecords()));

  // An empty record list must round-trip too.
  Result<std::string> none = sealListingCopy(5, "s", "u", {}, secretOf('k'));
  ASSERT_TRUE(none.ok());
  Result<ListingCopy> opened = openListingCopy(*none, secretOf('k'));
  ASSERT_TRUE(opened.ok());
  EXPECT_TRUE(opened->records.empty());
}

TEST(ListingCopy, EveryDamagedOrForeignCopyIsRefused) {
  Result<std::string> file =
      sealListingCopy(1700000000, "http://v:1", "alice", sampleRecords(), secretOf('k'));
  ASSERT_TRUE(file.ok());
  EXPECT_FALSE(openListingCopy(*file, secretOf('o')).ok()) << "another account's secret";
  // Flipping the low bit of each byte in turn reaches the header line, the nonce and every byte of
  // the box; every one of these files must be refused.
  for (std::size_t i = 0; i < file->size(); ++i) {
    std::string flipped = *file;
    flipped[i] = static_cast<char>(flipped[i] ^ 0x01);
    EXPECT_FALSE(openListingCopy(flipped, secretOf('k')).ok()) << "byte " << i;
  }
  // 44 is the 20-byte "dorv-listing-copy-1\n" line plus the 24-byte nonce, so that cut leaves an
  // empty box; 0, 10 and one byte short cover the other regions.
  for (std::size_t n : {std::size_t{0}, std::size_t{10}, std::size_t{44}, file->size() - 1}) {
    EXPECT_FALSE(openListingCopy(file->substr(0, n), secretOf('k')).ok()) << "cut at " << n;
  }
  EXPECT_FALSE(openListingCopy(*file + "x", secretOf('k')).ok());
  // Sealed rightly but holding nothing, or holding less than its header.
  const std::string head = file->substr(0, file->find('\n') + 1 + crypto_secretbox_NONCEBYTES);
  for (const std::string& contents : {std::string(), std::string(12, '\0')}) {
    // The key is computed here as the generic hash of the context text keyed by the 32-byte
    // secret, so these boxes are built to authenticate and only their short contents remain to be
    // refused.
    SecureBytes key(crypto_secretbox_KEYBYTES);
    const std::string_view context = "dorv listing copy key, version 1";
    crypto_generichash(key.data(), key.size(),
                       reinterpret_cast<const unsigned char*>(context.data()), context.size(),
                       secretOf('k').data(), 32);
    std::string box(contents.size() + crypto_secretbox_MACBYTES, '\0');
    const auto* nonce = reinterpret_cast<const unsigned char*>(head.data() + head.size() -
                                                               crypto_secretbox_NONCEBYTES);
    crypto_secretbox_easy(reinterpret_cast<unsigned char*>(box.data()),
                          reinterpret_cast<const unsigned char*>(contents.data()), contents.size(),
                          nonce, key.data());
    EXPECT_FALSE(openListingCopy(head + box, secretOf('k')).ok()) << contents.size();
  }
  // An 8-byte secret is shorter than the 32 bytes used to derive the key; opening with it must
  // fail.
  EXPECT_FALSE(openListingCopy(*file, SecureBytes(std::string(8, 'k'))).ok()) << "short secret";
}

TEST(ListingCopy, OptionsComeBeforeOtherWordsAndTheEnvironmentGivesTheDefault) {
  // env nullopt leaves DORV_MAX_AGE unset and "" sets it empty, which the cases expect to act like
  // unset. 315360000 is ten 365-day years, under the limit of 316224000 (ten 366-day years), while
  // 999999999999 is over it. "password --max-age 60" stops at index 0, so options after the first
  // other word are not read.
  const struct {
    std::optional<std::string> env;
    std::vector<std::string> args;
    std::string outcome;  // "age online next" or "error: ..."
  } cases[] = {
      {std::nullopt, {"password", "x"}, "0 0 0"},
      {std::nullopt, {"--max-age", "60", "password"}, "60 0 2"},
      {std::nullopt, {"--max-age=90", "--online", "x"}, "90 1 2"},
      {std::nullopt, {"--online"}, "0 1 1"},
      {std::nullopt, {"password", "--max-age", "60"}, "0 0 0"},
      {"30", {"x"}, "30 0 0"},
      {"30", {"--max-age", "5", "x"}, "5 0 2"},
      {"", {"x"}, "0 0 0"},
      {std::nullopt, {"--max-age", "0"}, "0 0 2"},
      {std::nullopt, {"--max-age", "315360000"}, "315360000 0 2"},
      {std::nullopt, {"--max-age"}, "error: --max-age needs a number of seconds"},
      {std::nullopt, {"--max-age", "-1"}, "error: --max-age: not a number of seconds: \"-1\""},
      {std::nullopt, {"--max-age", "1m"}, "error: --max-age: not a number of seconds: \"1m\""},
      {std::nullopt, {"--max-age="}, "error: --max-age: not a number of seconds: \"\""},
      {std::nullopt,
       {"--max-age", "99999999999999999999"},
       "error: --max-age: not a number of seconds: \"99999999999999999999\""},
      {std::nullopt,
       {"--max-age", "999999999999"},
       "error: --max-age: not a number of seconds: \"999999999999\""},
      {"soon", {"x"}, "error: DORV_MAX_AGE: not a number of seconds: \"soon\""},
  };
  for (const auto& c : cases) {
    testing::EnvGuard env;
    env.set(kMaxAgeVariable, c.env);
    // Starting next at 99 makes a success that never set it visible; on error next is not
    // compared.
    std::size_t next = 99;
    Result<ListingCopyOptions> o = parseListingCopyOptions(c.args, 0, next);
    const std::string got = o ? std::to_string(o->maxAgeSeconds) + " " +
                                    std::to_string(o->online ? 1 : 0) + " " + std::to_string(next)
                              : "error: " + o.error().message();
    EXPECT_EQ(got, c.outcome) << (c.args.empty() ? "" : c.args.front());
  }
}

TEST(ListingCopy, AgeIsDescribedInTheLargestFittingUnit) {
  const struct {
    std::int64_t age;
    std::string text;
  } cases[] = {
      {0, "0 s ago"},
      {119, "119 s ago"},
      {180, "3 min ago"},
      {7199, "119 min ago"},
      {7200, "2 h ago"},
      {48 * 3600 - 1, "47 h ago"},
      {3 * 86400, "3 days ago"},
      {-5, "at a time in the future"},
  };
  // fetchedAt is now minus the age, so -5 puts it after now. The boundaries show truncation: 119 s
  // stays in seconds, 7199 s is 119 min, and 172799 s (48 h minus 1) is 47 h.
  for (const auto& c : cases) EXPECT_EQ(describeAge(1000000 - c.age, 1000000), c.text) << c.age;
}

// A trailing slash on XDG_CACHE_HOME does not produce a double slash, and an empty value falls
// back to HOME/.cache just like an unset one.
TEST(ListingCopy, PathFollowsXdgCacheHomeElseHome) {
  testing::EnvGuard env;
  env.set("HOME", "/h/me");
  env.set("XDG_CACHE_HOME", "/c/x/");
  EXPECT_EQ(listingCopyPath(), "/c/x/dorv/listing");
  env.set("XDG_CACHE_HOME", "");
  EXPECT_EQ(listingCopyPath(), "/h/me/.cache/dorv/listing");
  env.set("XDG_CACHE_HOME", std::nullopt);
  EXPECT_EQ(listingCopyDir(), "/h/me/.cache/dorv");
}

}  // namespace
}  // namespace dorv
