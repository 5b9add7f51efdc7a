#include "config/config.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>

#include <gtest/gtest.h>

#include "config/party_defaults.h"

namespace morvelin {
namespace {

namespace fs = std::filesystem;

const char* const kSettings[] = {
    "PORT",   "BIND",      "DATA_DIR",          "DB_PATH", "OWNER_PUBKEYS", "PEERS",
    "RELAY_URL", "HOST_NAME", "TUNNEL_TOKEN",   "TUNNEL",  "TOR",           "PARTY_URL",
    "DIRECTORY", "ALLOW_LOCAL_HOSTS", "STATUS", "CHECK_EVERY", "HOST_SECRET",
};
constexpr const char* kSecret = "0000000000000000000000000000000000000000000000000000000000000003";

class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : kSettings) ::unsetenv(name);
    dir_ = fs::temp_directory_path() / ("morvelin-config-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    previous_ = fs::current_path();
    fs::current_path(dir_);  // no .env in the working directory unless a test writes one
  }
  void TearDown() override {
    fs::current_path(previous_);
    fs::remove_all(dir_);
    for (const char* name : kSettings) ::unsetenv(name);
  }
  void write(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
  }
  fs::path dir_, previous_;
};

TEST_F(ConfigTest, DotEnvLines) {
  ::setenv("PRESET", "from environment", 1);
  ::setenv("BLANK", "   ", 1);
  write(dir_ / "a.env",
        "Q1 = \"a=b'c\" \n"
        "  SPACED  =  v w  \r\n"
        "#HASH=1\n"
        "NOEQUALS\n"
        "=nameless\n"
        "export EXP=1\n"
        "MIX='\"'v'\"'\n"
        "PRESET=from file\n"
        "BLANK=filled\n"
        "EMPTY=\n"
        "DUP=first\n"
        "DUP=second\n");
  loadDotEnv((dir_ / "a.env").string());
  const std::pair<const char*, const char*> expected[] = {
      {"Q1", "a=b'c"}, {"SPACED", "v w"}, {"export EXP", "1"}, {"MIX", "v"},
      {"PRESET", "from environment"}, {"BLANK", "filled"}, {"EMPTY", ""}, {"DUP", "first"},
  };
  for (const auto& [name, value] : expected) {
    const char* got = std::getenv(name);
    ASSERT_NE(got, nullptr) << name;
    EXPECT_STREQ(got, value) << name;
  }
  EXPECT_EQ(std::getenv("#HASH"), nullptr);
  EXPECT_EQ(std::getenv("NOEQUALS"), nullptr);
  EXPECT_EQ(env("BLANK_UNSET_", "fallback"), "fallback");
  for (const char* name : {"Q1", "SPACED", "export EXP", "MIX", "PRESET", "BLANK", "EMPTY", "DUP"})
    ::unsetenv(name);
}

TEST_F(ConfigTest, DotEnvStopsAtAVeryLongLine) {
  write(dir_ / "long.env", "BEFORE=1\nJUNK=" + std::string(70000, 'x') + "\nAFTER=1\n");
  loadDotEnv((dir_ / "long.env").string());
  EXPECT_EQ(env("BEFORE"), "1");
  EXPECT_EQ(env("JUNK"), "");
  EXPECT_EQ(env("AFTER"), "");
  ::unsetenv("BEFORE");
  loadDotEnv((dir_ / "missing.env").string());  // skipped silently
}

TEST(Settings, SplitListAndEnv) {
  EXPECT_EQ(splitList(" a, ,b ,,c "), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_TRUE(splitList(" , ,").empty());
  ::setenv("MORVELIN_SPACES", "  \t ", 1);
  EXPECT_EQ(env("MORVELIN_SPACES", "d"), "d");
  ::setenv("MORVELIN_SPACES", "  x ", 1);
  EXPECT_EQ(env("MORVELIN_SPACES", "d"), "x");
  ::unsetenv("MORVELIN_SPACES");
}

TEST(Settings, Durations) {
  using std::chrono::nanoseconds, std::chrono::seconds, std::chrono::minutes;
  const std::pair<const char*, std::optional<nanoseconds>> cases[] = {
      {"90s", seconds(90)},
      {"5m", minutes(5)},
      {"1h30m", minutes(90)},
      {"1.5h", minutes(90)},
      {"250ms", std::chrono::milliseconds(250)},
      {"0", nanoseconds(0)},
      {"-2s", seconds(-2)},
      {"", std::nullopt},
      {"5", std::nullopt},
      {"1x", std::nullopt},
      {"s", std::nullopt},
      {".s", std::nullopt},
      {"1..2s", std::nullopt},
  };
  for (const auto& [text, value] : cases) EXPECT_EQ(parseDuration(text), value) << text;
  EXPECT_EQ(tunnelCheckEvery(), minutes(3));
}

struct SettingsCase {
  std::vector<std::pair<const char*, const char*>> env;
  std::function<void(const Config&)> check;
  const char* about;
};

TEST_F(ConfigTest, LoadConfigSettings) {
  const std::string dataDir = (dir_ / "data").string();
  const std::string website = party::kWebsite;
  const SettingsCase cases[] = {
      {{},
       [&](const Config& c) {
         EXPECT_EQ(c.Port, 7447);
         EXPECT_EQ(c.Bind, "127.0.0.1");
         EXPECT_EQ(c.DataDir, exeDir() + "/data");
         EXPECT_EQ(c.DB, exeDir() + "/data/morvelin.db");
         EXPECT_EQ(c.Owners, std::set<std::string>{party::kOwnerKey});
         EXPECT_EQ(c.Peers.size(), 3u);
         EXPECT_EQ(c.Name, "Morvelin Party host");
         EXPECT_EQ(c.Tunnel, "auto");
         EXPECT_EQ(c.Tor, "auto");
         EXPECT_EQ(c.PartyURL, website + "/app/party.json");
         EXPECT_EQ(c.Directory, website);
         EXPECT_FALSE(c.AllowLocal);
         EXPECT_TRUE(c.Status);
         EXPECT_EQ(c.CheckEvery, std::chrono::seconds(1800));
       },
       "defaults"},
      {{{"DB_PATH", "/tmp/somewhere/x.db"}},
       [](const Config& c) {
         EXPECT_EQ(c.DB, "/tmp/somewhere/x.db");
         EXPECT_EQ(c.DataDir, "/tmp/somewhere");
       },
       "the database's folder becomes the data folder"},
      {{{"RELAY_URL", " wss://a.example// "}},
       [](const Config& c) {
         EXPECT_EQ(c.RelayURL, "wss://a.example");
         EXPECT_EQ(c.Tunnel, "off");
       },
       "a given address turns the automatic tunnel off"},
      {{{"RELAY_URL", "wss://a.example"}, {"TUNNEL_TOKEN", "t"}, {"TUNNEL", "quick"}},
       [](const Config& c) { EXPECT_EQ(c.Tunnel, "token"); },
       "a token means a named tunnel"},
      {{{"RELAY_URL", "wss://a.example"}, {"TUNNEL", "Quick"}},
       [](const Config& c) { EXPECT_EQ(c.Tunnel, "quick"); },
       "an explicit tunnel mode stays"},
      {{{"PARTY_URL", "OFF"}, {"TOR", "OFF"}, {"DIRECTORY", "off//"}},
       [](const Config& c) {
         EXPECT_EQ(c.PartyURL, "OFF");
         EXPECT_EQ(c.Tor, "off");
         EXPECT_EQ(c.Directory, "");
       },
       "off spelled in capitals"},
      {{{"PARTY_URL", "off"}, {"DIRECTORY", "https://d.example/"}},
       [](const Config& c) {
         EXPECT_EQ(c.PartyURL, "");
         EXPECT_EQ(c.Directory, "https://d.example");
       },
       "party address off, directory trimmed"},
      {{{"OWNER_PUBKEYS", " , ,,"}},
       [](const Config& c) { EXPECT_EQ(c.Owners, std::set<std::string>{party::kOwnerKey}); },
       "an owner list of commas falls back"},
      {{{"OWNER_PUBKEYS", "AB, cd"}, {"PEERS", "wss://p1, wss://p2"}},
       [](const Config& c) {
         EXPECT_EQ(c.Owners, (std::set<std::string>{"ab", "cd"}));
         EXPECT_EQ(c.Peers, (std::vector<std::string>{"wss://p1", "wss://p2"}));
       },
       "owners lower-cased, peers in order"},
      {{{"CHECK_EVERY", "0"}, {"ALLOW_LOCAL_HOSTS", "true"}, {"STATUS", "OFF"}},
       [](const Config& c) {
         EXPECT_EQ(c.CheckEvery, std::chrono::seconds(1800));
         EXPECT_FALSE(c.AllowLocal);
         EXPECT_TRUE(c.Status);
       },
       "near-miss switches"},
      {{{"CHECK_EVERY", "60"}, {"ALLOW_LOCAL_HOSTS", "1"}, {"STATUS", "off"}, {"PORT", " 9000 "}},
       [](const Config& c) {
         EXPECT_EQ(c.CheckEvery, std::chrono::seconds(60));
         EXPECT_TRUE(c.AllowLocal);
         EXPECT_FALSE(c.Status);
         EXPECT_EQ(c.Port, 9000);
       },
       "switches on"},
      {{{"CHECK_EVERY", "-5"}, {"HOST_NAME", "  Ada's host "}},
       [](const Config& c) {
         EXPECT_EQ(c.CheckEvery, std::chrono::seconds(1800));
         EXPECT_EQ(c.Name, "Ada's host");
       },
       "negative interval"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.about);
    for (const char* name : kSettings) ::unsetenv(name);
    ::setenv("HOST_SECRET", kSecret, 1);
    for (const auto& [name, value] : c.env) ::setenv(name, value, 1);
    c.check(LoadConfig());
  }
}

TEST_F(ConfigTest, WorkingDirectoryDotEnvFillsEmptySettings) {
  write(dir_ / ".env", "HOST_NAME=from file\nBIND=10.0.0.1\nHOST_SECRET=" + std::string(kSecret) + "\n");
  ::setenv("BIND", "127.0.0.2", 1);
  const Config cfg = LoadConfig();
  EXPECT_EQ(cfg.Name, "from file");
  EXPECT_EQ(cfg.Bind, "127.0.0.2");
  EXPECT_EQ(cfg.Key->Pub(), "f9308a019258c31049344f85f89d5229b531c845836f99b08601f113bce036f9");
}

mode_t modeOf(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

std::string contentOf(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST_F(ConfigTest, KeyFileIsCreatedPrivateAndKept) {
  // A group-writable umask must not reach the folders that hold the key.
  const mode_t previous = ::umask(002);
  ::setenv("DATA_DIR", (dir_ / "data" / "deeper").c_str(), 1);
  const Config first = LoadConfig();
  ::umask(previous);
  const fs::path keyFile = dir_ / "data" / "deeper" / "host.key";
  EXPECT_EQ(modeOf(dir_ / "data"), 0755u);
  EXPECT_EQ(modeOf(dir_ / "data" / "deeper"), 0755u);
  EXPECT_EQ(modeOf(keyFile), 0600u);
  const std::string content = contentOf(keyFile);
  EXPECT_EQ(content.size(), 65u);
  EXPECT_EQ(content.back(), '\n');
  EXPECT_TRUE(isLowerHex(content.substr(0, 64), 64));
  EXPECT_EQ(LoadConfig().Key->Pub(), first.Key->Pub());
}

TEST_F(ConfigTest, SavedSecretForms) {
  const fs::path path = dir_ / "host.key";
  const fs::path bad = dir_ / "host.key.bad";
  const fs::path temp = dir_ / "host.key.new";
  const fs::path victim = dir_ / "victim";
  const struct {
    const char* name;
    std::optional<std::string> existing;  // nullopt: no key file
    bool kept;                            // the existing key is used
    bool plantLink = false;               // a link waits under the temporary name
  } cases[] = {
      {"blank lines after the key", std::string(kSecret) + "\n\n\n", true},
      {"63 characters", std::string(kSecret).substr(1), false},
      {"empty", std::string(), false},
      {"missing", std::nullopt, false},
      {"missing, link at the temporary name", std::nullopt, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const fs::path& p : {path, bad, temp, victim}) fs::remove(p);
    if (c.existing) write(path, *c.existing);
    write(victim, "untouched");
    if (c.plantLink) fs::create_symlink(victim, temp);

    const std::string secret = savedSecret(path.string());
    if (c.kept) {
      EXPECT_EQ(secret, kSecret);
      EXPECT_FALSE(fs::exists(bad));
      continue;
    }
    EXPECT_TRUE(isLowerHex(secret, 64));
    EXPECT_EQ(contentOf(path), secret + "\n");
    EXPECT_EQ(modeOf(path), 0600u);
    EXPECT_FALSE(fs::exists(fs::symlink_status(temp)));
    EXPECT_EQ(contentOf(victim), "untouched");
    EXPECT_EQ(fs::exists(bad), c.existing.has_value());
    if (c.existing) {
      EXPECT_EQ(contentOf(bad), *c.existing);
    }
  }
}

using ConfigDeathTest = ConfigTest;

TEST_F(ConfigDeathTest, StartUpProblemsStopWithOneSentence) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  ::setenv("HOST_SECRET", kSecret, 1);
  for (const char* port : {"abc", "0", "70000", "12ab", "-1"}) {
    ::setenv("PORT", port, 1);
    EXPECT_EXIT(LoadConfig(), ::testing::ExitedWithCode(1), "PORT must be a whole number") << port;
  }
  ::unsetenv("PORT");

  ::setenv("HOST_SECRET", "not hex", 1);
  EXPECT_EXIT(LoadConfig(), ::testing::ExitedWithCode(1),
              "HOST_SECRET: a key must be 64 hex characters");
  ::unsetenv("HOST_SECRET");

  // 64 characters in the key file that are not hex.
  write(dir_ / "bad" / "host.key", std::string(64, 'z') + "\n");
  ::setenv("DATA_DIR", (dir_ / "bad").c_str(), 1);
  EXPECT_EXIT(LoadConfig(), ::testing::ExitedWithCode(1),
              "HOST_SECRET: a key must be 64 hex characters");

  // A key file that is there but can't be read is never replaced.
  fs::create_directories(dir_ / "unreadable" / "host.key");
  ::setenv("DATA_DIR", (dir_ / "unreadable").c_str(), 1);
  EXPECT_EXIT(LoadConfig(), ::testing::ExitedWithCode(1), "can't read this host's key in");

  // A key file that can't be written.
  write(dir_ / "file", "x");
  ::setenv("DATA_DIR", (dir_ / "file" / "sub").c_str(), 1);
  EXPECT_EXIT(LoadConfig(), ::testing::ExitedWithCode(1), "can't save this host's key in");
}

}  // namespace
}  // namespace morvelin
