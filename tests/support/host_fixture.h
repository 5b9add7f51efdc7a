// A test fixture for runs of the real binary: a fresh folder, a free port
// and settings that keep the host on loopback and away from the outside
// world.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "support/child_process.h"

namespace morvelin::testing {

class HostFixture : public ::testing::Test {
 protected:
  // `folder` names the test's folder under the system's temporary one.
  explicit HostFixture(std::string folder) : folder_(std::move(folder)) {}

  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / (folder_ + "-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    port_ = freePort();
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // STATUS as given: "off", or empty for the default (a screen on a terminal).
  std::vector<std::pair<std::string, std::string>> quietEnv(const std::string& status) const {
    return {{"PORT", std::to_string(port_)}, {"DATA_DIR", (dir_ / "data").string()},
            {"TOR", "off"},                  {"TUNNEL", "off"},
            {"PARTY_URL", "off"},            {"DIRECTORY", "off"},
            {"PEERS", "ws://127.0.0.1:1"},   {"STATUS", status},
            {"HOST_SECRET", ""}};
  }

  std::filesystem::path dir_;
  int port_ = 0;

 private:
  std::string folder_;
};

}  // namespace morvelin::testing
