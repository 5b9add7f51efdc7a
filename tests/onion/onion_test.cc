#include "onion/onion.h"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "hosts/hosts.h"
#include "support/digest.h"
#include "support/eventually.h"
#include "support/fake_http_server.h"
#include "support/fake_program.h"
#include "support/hosts_world.h"
#include "support/supervisor_thread.h"

namespace morvelin {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::sha256Hex;
using testing::readFile;
using testing::writeScript;
namespace fs = std::filesystem;

const std::string kName = std::string(56, 'a').replace(0, 8, "morvelin") + ".onion";

// A host network whose data folder's path holds a double quote, a folder
// first on the search path for the fake `tor`, and an Onion with short
// restart waits that never falls back on an installed Tor.
class OnionTest : public ::testing::Test {
 protected:
  // The search path holds the fakes and the tools they use, and no tor
  // installed on this computer.
  OnionTest() : pathFirst_(bin_.path(), tools_.path().c_str()) {
    fs::create_symlink("/bin/sleep", tools_.path() + "/sleep");
    world_.cfg.DataDir = world_.dir.path() + "/the \"host\"";
    world_.cfg.Tor = "auto";
    fs::create_directories(world_.cfg.DataDir);
    options_.programDir = programDir_.path();
    options_.timeScale = 0.01;
  }
  ~OnionTest() override {
    world_.stop.Fire();
    runner_.join();
  }

  Onion& start() {
    onion_ = std::make_unique<Onion>(world_.cfg, *world_.hosts, options_);
    onion_->setPort(4321);
    runner_.start([this] { onion_->Run(world_.stop); });
    return *onion_;
  }
  // The fake tor: notes its arguments and library path, then runs `body`.
  void fake(const std::string& body) {
    writeScript(bin_.path(), "tor",
                "echo \"$@\" > " + bin_.path() + "/args.out\n"
                "echo \"$LD_LIBRARY_PATH\" > " + bin_.path() + "/libs.out\n" + body);
  }
  std::string torDir() const { return world_.cfg.DataDir + "/tor"; }
  void hostname(const std::string& content) {
    fs::create_directories(torDir() + "/onion");
    std::ofstream(torDir() + "/onion/hostname") << content;
  }
  bool stateIs(const std::string& text) {
    return eventually([&] { return onion_->State() == text; }, 5s);
  }

  testing::HostsWorld world_;
  testing::TempDir bin_, programDir_, tools_;
  testing::PathFirst pathFirst_;
  OnionOptions options_;
  std::unique_ptr<Onion> onion_;
  testing::SupervisorThread runner_;
};

TEST(TorrcValue, EscapesBackslashesAndQuotes) {
  EXPECT_EQ(torrcValue("/srv/host/tor"), "\"/srv/host/tor\"");
  EXPECT_EQ(torrcValue("a\\b\"c"), "\"a\\\\b\\\"c\"");
  EXPECT_EQ(torrcValue(""), "\"\"");
}

TEST_F(OnionTest, OffInAnyCaseRunsNothingAndCreatesNothing) {
  world_.cfg.Tor = "off";  // the settings lower the value
  fake("");
  start();
  ASSERT_TRUE(eventually([&] { return runner_.returned(); }));
  EXPECT_EQ(onion_->State(), "off");
  EXPECT_FALSE(fs::exists(torDir()));
}

TEST_F(OnionTest, ProgressThenTheOnionAddressOnceTorHasStarted) {
  hostname(kName + "\n");
  fake("echo 'Nov 02 [notice] Bootstrapped 45% (loading_descriptors): Loading relay descriptors'\n"
       "sleep 0.5\n"
       "echo 'Nov 02 [notice] Bootstrapped 100% (done): Done'\n"
       "exec sleep 1000\n");
  start();
  EXPECT_TRUE(stateIs("starting Tor\xE2\x80\xA6 45%"));
  EXPECT_TRUE(stateIs("on: " + kName));
  EXPECT_EQ(world_.hosts->Onion(), "ws://" + kName);

  const std::string dir = torDir();
  EXPECT_EQ(readFile(dir + "/torrc"), "DataDirectory " + torrcValue(dir) + "\n" +
                                          "SocksPort 0\n" +
                                          "HiddenServiceDir " + torrcValue(dir + "/onion") + "\n" +
                                          "HiddenServicePort 80 127.0.0.1:4321\n" +
                                          "Log notice stdout\n");
  EXPECT_NE(readFile(dir + "/torrc").find("\\\"host\\\""), std::string::npos);
  EXPECT_EQ(testing::modeOf(dir + "/torrc"), 0600);
  EXPECT_EQ(testing::modeOf(dir), 0700);
  EXPECT_EQ(testing::modeOf(dir + "/onion"), 0700);
  EXPECT_EQ(readFile(bin_.path() + "/args.out"),
            "-f " + dir + "/torrc --defaults-torrc " + dir + "/torrc-defaults --ignore-missing-torrc\n");
  EXPECT_EQ(readFile(bin_.path() + "/libs.out"), bin_.path() + "\n");
  EXPECT_EQ(readFile(world_.cfg.DataDir + "/tor.log"),
            "Nov 02 [notice] Bootstrapped 45% (loading_descriptors): Loading relay descriptors\n"
            "Nov 02 [notice] Bootstrapped 100% (done): Done\n");
  EXPECT_EQ(testing::modeOf(world_.cfg.DataDir + "/tor.log"), 0644);
}

TEST_F(OnionTest, AMissingOrMalformedHostNameLeavesNoAddress) {
  fake("echo 'Bootstrapped 100% (done): Done'\nexec sleep 1000\n");
  const std::string upper = kName.substr(0, 8) + "A" + kName.substr(9);
  const std::string v2 = std::string(16, 'a') + ".onion";
  for (const std::optional<std::string>& content :
       std::vector<std::optional<std::string>>{std::nullopt, v2 + "\n", upper, "ws://" + kName, ""}) {
    SCOPED_TRACE(content.value_or("(no file)"));
    fs::remove_all(torDir());
    if (content) hostname(*content);
    StopSignal stop;
    Onion onion(world_.cfg, *world_.hosts, options_);
    std::thread runner([&] { onion.Run(stop); });
    EXPECT_TRUE(eventually([&] { return onion.State() == "Tor is running, but its address is missing"; }, 5s));
    EXPECT_EQ(world_.hosts->Onion(), "");
    stop.Fire();
    runner.join();
  }
}

TEST_F(OnionTest, AConfigurationThatCanNotBeWrittenEndsTheSupervisor) {
  const std::string blocker = world_.cfg.DataDir + "/a-file";
  std::ofstream(blocker) << "x";
  world_.cfg.DataDir = blocker + "/data";
  fake("echo ran > " + bin_.path() + "/ran.out\n");
  start();
  ASSERT_TRUE(eventually([&] { return runner_.returned(); }));
  EXPECT_EQ(onion_->State(),
            "not running: can't write " + world_.cfg.DataDir + "/tor/torrc: Not a directory");
  EXPECT_FALSE(fs::exists(bin_.path() + "/ran.out"));
}

TEST_F(OnionTest, ATorThatExitsAtOnceIsRestartedWithGrowingDelays) {
  fake("exit 1\n");
  start();
  EXPECT_TRUE(stateIs("Tor stopped; restarting in 5s"));
  EXPECT_TRUE(stateIs("Tor stopped; restarting in 10s"));
  world_.stop.Fire();
  EXPECT_TRUE(eventually([&] { return runner_.returned(); }));
}

TEST_F(OnionTest, FindPrefersTheProgramFolderThenTheBundleThenTheSearchPath) {
  const std::string data = world_.cfg.DataDir;
  Onion onion(world_.cfg, *world_.hosts, options_);
  EXPECT_EQ(onion.find(), "");
  fake("");
  EXPECT_EQ(onion.find(), bin_.path() + "/tor");
  fs::create_directories(data + "/tor-bin");
  writeScript(data + "/tor-bin", "tor", "");
  EXPECT_EQ(onion.find(), data + "/tor-bin/tor");
  writeScript(programDir_.path(), "tor", "");
  EXPECT_EQ(onion.find(), programDir_.path() + "/tor");
  fs::remove(programDir_.path() + "/tor");
  fs::create_directories(programDir_.path() + "/tor");
  writeScript(programDir_.path() + "/tor", "tor", "");
  EXPECT_EQ(onion.find(), programDir_.path() + "/tor/tor");
}

// One archive entry for the test bundle.
struct Entry {
  std::string name;
  mode_t type = AE_IFREG;
  std::string content = "";
  std::string link = "";  // for symbolic and hard links
};

std::string tarGz(const std::vector<Entry>& entries) {
  std::string out;
  archive* a = archive_write_new();
  archive_write_add_filter_gzip(a);
  archive_write_set_format_pax_restricted(a);
  archive_write_open(
      a, &out, nullptr,
      [](archive*, void* data, const void* buffer, size_t n) -> la_ssize_t {
        static_cast<std::string*>(data)->append(static_cast<const char*>(buffer), n);
        return static_cast<la_ssize_t>(n);
      },
      nullptr);
  for (const Entry& e : entries) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.name.c_str());
    archive_entry_set_filetype(entry, e.type);
    archive_entry_set_perm(entry, 0644);
    if (e.type == AE_IFLNK) archive_entry_set_symlink(entry, e.link.c_str());
    if (e.type == AE_IFREG && !e.link.empty()) archive_entry_set_hardlink(entry, e.link.c_str());
    archive_entry_set_size(entry, e.type == AE_IFREG && e.link.empty() ? e.content.size() : 0);
    archive_write_header(a, entry);
    if (e.type == AE_IFREG && e.link.empty()) archive_write_data(a, e.content.data(), e.content.size());
    archive_entry_free(entry);
  }
  archive_write_close(a);
  archive_write_free(a);
  return out;
}

class BundleTest : public OnionTest {
 protected:
  BundleTest() : server_([this](const std::string&) -> std::optional<std::string> { return response_; }) {
    options_.downloadURL = server_.url("/tor-expert-bundle.tar.gz");
    // A platform with a bundle, whatever this build's is (arm64 has none).
    options_.platform = kPc;
  }
  static constexpr const char* kPc = "linux/amd64";
  std::set<std::string> namesIn(const std::string& dir) const {
    std::set<std::string> names;
    if (!fs::exists(dir)) return names;
    for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
    return names;
  }
  void serve(const std::string& body) {
    response_ = testing::httpResponse(200, body, "application/gzip");
  }

  std::string response_;
  testing::FakeHttpServer server_;
};

TEST_F(BundleTest, OnlyRegularFilesDirectlyInTheProgramFolderAreUnpacked) {
  const std::string bundle = tarGz({
      {"tor/", AE_IFDIR},
      {"tor/tor", AE_IFREG, "#!/bin/sh\necho 'Bootstrapped 100% (done): Done'\nexec sleep 1000\n"},
      {"tor/libevent-2.1.so.7", AE_IFREG, "library"},
      {"tor/pluggable_transports/lyrebird", AE_IFREG, "deeper"},
      {"tor/link", AE_IFLNK, "", "/etc/passwd"},
      {"tor/hard", AE_IFREG, "", "tor/tor"},
      {"tor/..", AE_IFREG, "dots"},
      {"tor/fifo", AE_IFIFO},
      {"data/geoip", AE_IFREG, "outside"},
      {"../escape", AE_IFREG, "outside"},
      {"/tor/absolute", AE_IFREG, "outside"},
  });
  serve(bundle);
  options_.digest = sha256Hex(bundle);
  // A staging folder left by an earlier failure is started over.
  fs::create_directories(world_.cfg.DataDir + "/tor-bin.new/old");
  hostname(kName);
  start();
  EXPECT_TRUE(stateIs("on: " + kName)) << onion_->State();
  const std::string bin = world_.cfg.DataDir + "/tor-bin";
  EXPECT_EQ(namesIn(bin), (std::set<std::string>{"tor", "libevent-2.1.so.7"}));
  EXPECT_EQ(readFile(bin + "/libevent-2.1.so.7"), "library");
  EXPECT_EQ(testing::modeOf(bin + "/tor"), 0755);
  EXPECT_EQ(testing::modeOf(bin + "/libevent-2.1.so.7"), 0755);
  for (const std::string& name : namesIn(world_.cfg.DataDir)) {
    EXPECT_FALSE(name.starts_with("tor-") && name != "tor-bin") << name;
  }
}

TEST_F(BundleTest, ADamagedBundleInTheDataFolderIsFetchedOnceMore) {
  const std::string bundle =
      tarGz({{"tor/tor", AE_IFREG, "#!/bin/sh\necho 'Bootstrapped 100% (done): Done'\nexec sleep 1000\n"}});
  serve(bundle);
  options_.digest = sha256Hex(bundle);
  const std::string bin = world_.cfg.DataDir + "/tor-bin";
  fs::create_directories(bin);
  writeScript(bin, "tor", "");
  std::ofstream(bin + "/tor", std::ios::trunc) << "\x7f" "ELF cut short";
  std::ofstream(bin + "/stale.so") << "from the spoiled bundle";
  hostname(kName);
  start();
  EXPECT_TRUE(stateIs("on: " + kName)) << onion_->State();
  EXPECT_EQ(server_.requests().size(), 1u);
  EXPECT_EQ(namesIn(bin), std::set<std::string>{"tor"});
}

TEST_F(BundleTest, AFailedDownloadEndsTheSupervisorAndLeavesNothing) {
  const std::string bundle = tarGz({{"tor/tor", AE_IFREG, "program"}});
  const std::string mismatch = "the Tor download didn't match its fingerprint, so it wasn't used";
  struct Case {
    std::string name, response;
    std::optional<std::string> digest;  // none: the pinned table's
    std::string platform, error;
  };
  const std::vector<Case> cases = {
      {"other file", testing::httpResponse(200, bundle + "x"), sha256Hex(bundle), kPc, mismatch},
      {"not found", "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n",
       sha256Hex(bundle), kPc, "download failed: 404 Not Found"},
      {"digest not known", testing::httpResponse(200, bundle), "", kPc, mismatch},
      {"no download pinned", testing::httpResponse(200, bundle), std::nullopt, "windows/386",
       "no Tor download is pinned for this computer; install Tor (apt install tor)"},
      {"no bundle for this computer", testing::httpResponse(200, bundle), sha256Hex(bundle),
       "plan9/mips", "install Tor on this computer (Linux: sudo apt install tor), then restart the host"},
      {"not an archive", testing::httpResponse(200, "plain text"), sha256Hex("plain text"), kPc, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir data;
    world_.cfg.DataDir = data.path();
    response_ = c.response;
    options_.digest = c.digest;
    options_.platform = c.platform;
    Onion onion(world_.cfg, *world_.hosts, options_);
    onion.Run(world_.stop);
    const std::string state = onion.State();
    EXPECT_TRUE(state.starts_with("not running: " + c.error)) << state;
    if (c.name == "not an archive") {
      // Unpacking failed: the staging folder may stay, the program doesn't.
      EXPECT_FALSE(fs::exists(data.path() + "/tor-bin"));
      EXPECT_EQ(namesIn(data.path()).count("tor"), 0u);
    } else {
      EXPECT_TRUE(namesIn(data.path()).empty());
    }
  }
}

// Debian's own tor, kept off the network (tests talk to loopback only): the
// configuration, the service folder and its host name work with the real
// program.
TEST_F(OnionTest, RealTorCreatesTheServiceFromOurConfiguration) {
  if (::access("/usr/bin/tor", X_OK) != 0) {
    GTEST_SKIP() << "Debian's tor package is not installed (scripts/deps.sh --test installs it)";
  }
  testing::writeScript(tools_.path(), "tor", "exec /usr/bin/tor \"$@\" --DisableNetwork 1\n");
  start();
  const std::string hostnameFile = torDir() + "/onion/hostname";
  ASSERT_TRUE(eventually(
      [&] {
        std::ifstream in(hostnameFile);
        std::string name;
        in >> name;
        return validOnionHost(name);
      },
      30s))
      << readFile(world_.cfg.DataDir + "/tor.log");
  EXPECT_TRUE(eventually([&] { return onion_->State().starts_with("starting Tor\xE2\x80\xA6 ") ||
                                      onion_->State().starts_with("on: "); }, 20s))
      << onion_->State();
  EXPECT_NE(readFile(world_.cfg.DataDir + "/tor.log").find("Bootstrapped "), std::string::npos);
  world_.stop.Fire();
  EXPECT_TRUE(eventually([&] { return runner_.returned(); }, 5s));
}

}  // namespace
}  // namespace morvelin
