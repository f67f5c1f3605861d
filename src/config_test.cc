/*
 * Tests where the config file lives, its exact written format, escaping and round trips, parsing
 * rules, load failures, symlink handling, permission refusals, key decoding and server precedence.
 * The file tests point XDG_CONFIG_HOME into a temporary directory through EnvGuard, so they touch
 * only that tree.
 */
#include "config.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>

#include <gtest/gtest.h>

#include "base64.h"
#include "support/env_guard.h"
#include "support/file_mode.h"
#include "support/process.h"

namespace dorv {
namespace {

using testing::EnvGuard;
using testing::modeOf;
using testing::readTextFile;
using testing::TempDir;
using testing::writeTextFile;

TEST(ConfigLocation, FollowsXdgConfigHomeThenHome) {
  const struct {
    std::optional<std::string> xdg, home;
    std::string want;
  } cases[] = {
      {"/x/conf", "/home/u", "/x/conf/dorv/config.json"},
      {"/x/conf/", "/home/u", "/x/conf/dorv/config.json"},
      {"/x/./a/../conf//", "/home/u", "/x/conf/dorv/config.json"},
      {"", "/home/u", "/home/u/.config/dorv/config.json"},
      {std::nullopt, "/home/u/", "/home/u/.config/dorv/config.json"},
      {std::nullopt, std::nullopt, ".config/dorv/config.json"},
      {"rel", "/home/u", "rel/dorv/config.json"},
  };
  for (const auto& c : cases) {
    EnvGuard env;
    env.set("XDG_CONFIG_HOME", c.xdg);
    env.set("HOME", c.home);
    EXPECT_EQ(configPath(), c.want)
        << c.xdg.value_or("<unset>") << " " << c.home.value_or("<unset>");
  }
}

class ConfigFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // "a/b" does not exist yet, so the first save must create a, a/b and a/b/dorv.
    env_.set("XDG_CONFIG_HOME", dir_ / "a/b");
    env_.set("HOME", dir_.path());
  }
  std::string path() const { return dir_ / "a/b/dorv/config.json"; }

  TempDir dir_;
  EnvGuard env_;
};

TEST_F(ConfigFile, FirstSaveCreatesPrivateDirectoriesAndFileInTheExactFormat) {
  Config c;
  c.Server = "http://h/";
  c.Username = "alice";
  ASSERT_TRUE(c.save().ok());
  // Empty fields are still written, all six keys appear in order, and there is no newline after
  // the closing brace.
  EXPECT_EQ(readTextFile(path()),
            "{\n"
            "  \"server\": \"http://h/\",\n"
            "  \"username\": \"alice\",\n"
            "  \"token\": \"\",\n"
            "  \"tokenExpiresAt\": \"\",\n"
            "  \"userPriv\": \"\",\n"
            "  \"masterPub\": \"\"\n"
            "}");
  // Every directory that save creates gets 0700, and the file gets 0600.
  EXPECT_EQ(modeOf(dir_ / "a"), 0700u);
  EXPECT_EQ(modeOf(dir_ / "a/b/dorv"), 0700u);
  EXPECT_EQ(modeOf(path()), 0600u);
}

TEST_F(ConfigFile, ExistingDirectoriesKeepTheirMode) {
  ASSERT_EQ(mkdir((dir_ / "a").c_str(), 0755), 0);
  // The chmod makes the mode exactly 0755, whatever the umask did to mkdir. The test then checks
  // that save leaves an existing directory's mode alone and gives 0700 only to the ones it
  // creates.
  chmod((dir_ / "a").c_str(), 0755);
  ASSERT_TRUE(Config{}.save().ok());
  EXPECT_EQ(modeOf(dir_ / "a"), 0755u);
  EXPECT_EQ(modeOf(dir_ / "a/b"), 0700u);
}

TEST_F(ConfigFile, EscapesHtmlCharactersLineSeparatorsAndInvalidUtf8) {
  Config c;
  c.Username =
      "<a&b>\"\\\n\t\x01\xe2\x80\xa8\xe2\x80\xa9\xff"
      "é";
  const std::string text = serializeConfig(c);
  EXPECT_NE(text.find(R"("username": "\u003ca\u0026b\u003e\"\\\n\t\u0001\u2028\u2029\ufffdé",)"),
            std::string::npos)
      << text;
}

TEST_F(ConfigFile, RoundTripsEveryField) {
  Config c;
  c.Server = "https://vault.example///";
  c.Username = "Bob <b@x>";
  c.Token = "tok";
  c.TokenExpiresAt = "2026-12-16T10:00:00Z";
  c.UserPriv = b64encode(std::string(32, 'u'));
  c.MasterPub = b64encode(std::string(32, 'm'));
  ASSERT_TRUE(c.save().ok());
  Result<Config> back = loadConfig();
  ASSERT_TRUE(back.ok()) << back.error().message();
  // The round trip is compared through serializeConfig, which covers all six fields. It also shows
  // that the server's trailing slashes are kept as given.
  EXPECT_EQ(serializeConfig(*back), serializeConfig(c));
}

TEST_F(ConfigFile, MissingFileIsAnEmptyRecord) {
  Result<Config> c = loadConfig();
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(serializeConfig(*c), serializeConfig(Config{}));
  // An empty token is what makes requireAuth fail.
  EXPECT_EQ(requireAuth(*c).error().message(), "not logged in — run `dorv login` first");
}

TEST(ConfigParse, MatchesKeysExactlyThenIgnoringCaseAndDropsUnknownOnes) {
  // "SERVER" and "server" both name the same field, and the later "server" wins. A null "token" is
  // accepted and then replaced by "TOKEN". The numeric "extra" is ignored rather than rejected.
  Result<Config> c = parseConfig(
      R"({"SERVER": "s1", "Username": "u", "extra": 5, "token": null, "TOKEN": "t", "server": "s2"})");
  ASSERT_TRUE(c.ok()) << c.error().message();
  EXPECT_EQ(c->Server, "s2");  // the later key naming the same field wins
  EXPECT_EQ(c->Username, "u");
  EXPECT_EQ(c->Token, "t");
  EXPECT_EQ(serializeConfig(*c).find("extra"), std::string::npos);
}

TEST(ConfigParse, NullDocumentIsEmptyAndEverythingElseThatIsNotAnObjectFails) {
  EXPECT_TRUE(parseConfig("null").ok());
  EXPECT_TRUE(parseConfig(" {} ").ok());
  // The rejected inputs are empty text, a non-object top level, a truncated object, fields of the
  // wrong type, and trailing text after the object.
  for (const char* bad : {"", "[]", "\"x\"", "7", "{", "{\"server\": 5}", "{\"token\": true}",
                          "{\"userPriv\": [\"a\"]}", "{} x"}) {
    EXPECT_FALSE(parseConfig(bad).ok()) << bad;
  }
  Result<Config> typed = parseConfig(R"({"server": 5})");
  EXPECT_NE(typed.error().message().find("server"), std::string::npos) << typed.error().message();
}

TEST_F(ConfigFile, UnreadableFilesFailToLoad) {
  writeTextFile(path(), "");
  EXPECT_FALSE(loadConfig().ok());
  writeTextFile(path(), R"({"server": 1})");
  EXPECT_FALSE(loadConfig().ok());
  std::remove(path().c_str());
  // A directory standing where the file should be also fails, and the error names config.json.
  ASSERT_EQ(mkdir(path().c_str(), 0700), 0);
  Result<Config> dir = loadConfig();
  ASSERT_FALSE(dir.ok());
  EXPECT_NE(dir.error().message().find("config.json"), std::string::npos);
}

TEST_F(ConfigFile, ASymlinkedFileStaysALinkAndItsTargetGetsTheRecord) {
  const std::string target = dir_ / "dotfiles/dorv.json";
  writeTextFile(target, "{}");
  std::filesystem::create_directories(dir_ / "a/b/dorv");
  // From a/b/dorv, three ".." steps reach the temporary root and then dotfiles/dorv.json.
  std::filesystem::create_symlink("../../../dotfiles/dorv.json", path());
  Config c;
  c.Username = "alice";
  c.Token = "fresh";
  ASSERT_TRUE(c.save().ok());
  EXPECT_TRUE(std::filesystem::is_symlink(path()));
  EXPECT_EQ(readTextFile(target), serializeConfig(c));
  EXPECT_EQ(loadConfig()->Token, "fresh");
}

TEST_F(ConfigFile, ADirectoryOrFileOthersCanWriteIsRefused) {
  Config c;
  c.Username = "alice";
  ASSERT_TRUE(c.save().ok());
  const std::string dir = dir_ / "a/b/dorv";
  const struct {
    std::string path;
    mode_t mode;
    bool refused;
  } cases[] = {
      {dir, 0770, true},    {dir, 0702, true},    {dir, 0755, false},
      {path(), 0620, true}, {path(), 0602, true}, {path(), 0644, false},
  };
  for (const auto& c2 : cases) {
    // Each case first resets both paths to private modes, so only one path carries the mode under
    // test.
    chmod(dir.c_str(), 0700);
    chmod(path().c_str(), 0600);
    chmod(c2.path.c_str(), c2.mode);
    Result<Config> loaded = loadConfig();
    ASSERT_EQ(!loaded.ok(), c2.refused) << c2.path << " " << std::oct << c2.mode;
    if (c2.refused) {
      EXPECT_EQ(loaded.error().message(),
                "refusing " + c2.path +
                    ": other users can write to it and could plant a server that receives your "
                    "password — fix with `chmod go-w " +
                    c2.path + "`");
    }
  }
}

TEST(ConfigKeys, DecodeOnlyExactly32BytesOfUrlSafeBase64) {
  const std::string good = b64encode(std::string(32, '\x07'));
  // 32 bytes encode to 43 characters without padding.
  ASSERT_EQ(good.size(), 43u);
  const struct {
    std::string text;
    bool ok;
  } cases[] = {
      {good, true},
      {good.substr(0, 42), false},
      {b64encode(std::string(33, '\x07')), false},
      {good + "=", false},
      {"+" + good.substr(1), false},
      {"/" + good.substr(1), false},
      {"", false},
  };
  for (const auto& c : cases) {
    Config cfg;
    cfg.UserPriv = c.text;
    cfg.MasterPub = c.text;
    Result<SecureBytes> priv = userPrivKey(cfg);
    Result<std::string> pub = masterPubKey(cfg);
    EXPECT_EQ(priv.ok(), c.ok) << c.text;
    EXPECT_EQ(pub.ok(), c.ok) << c.text;
    if (!c.ok) {
      EXPECT_EQ(priv.error().message(), "missing or invalid local key — run `dorv login`");
      EXPECT_EQ(pub.error().message(), "missing master public key — run `dorv login`");
    }
  }
}

TEST(ResolveServer, FirstServerOptionThenSavedThenEnvironmentThenDefault) {
  const struct {
    std::vector<std::string> args;
    std::string saved;
    std::optional<std::string> env;
    std::string want;
  } cases[] = {
      {{"--server", "http://a"}, "http://saved", "http://env", "http://a"},
      {{"x", "--server", "http://a", "--server", "http://b"}, "", std::nullopt, "http://a"},
      {{"--server", ""}, "http://saved", std::nullopt, ""},
      {{"--server", "-x"}, "", std::nullopt, "-x"},
      {{"--server"}, "http://saved", "http://env", "http://saved"},
      {{"--server=http://a"}, "", "http://env", "http://env"},
      {{"--server"}, "", std::nullopt, "http://127.0.0.1:8111"},
      {{}, "", "", "http://127.0.0.1:8111"},
      {{}, "http://saved", "http://env", "http://saved"},
  };
  for (const auto& c : cases) {
    EnvGuard env;
    env.set("DORV_SERVER", c.env);
    Config cfg;
    cfg.Server = c.saved;
    EXPECT_EQ(resolveServer(c.args, cfg), c.want);
  }
}

}  // namespace
}  // namespace dorv
