#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "status/ring.h"

namespace morvelin {
namespace {

TEST(Ring, KeepsTheNewestFiveLines) {
  Ring ring;
  for (int i = 1; i <= 7; ++i) EXPECT_EQ(ring.Write("entry " + std::to_string(i) + "\n"), 8u);
  EXPECT_EQ(ring.last(), (std::vector<std::string>{"entry 3", "entry 4", "entry 5", "entry 6",
                                                   "entry 7"}));
}

TEST(Ring, SplitsEntriesIntoLines) {
  const std::pair<std::string, std::vector<std::string>> cases[] = {
      {"one\ntwo\n", {"one", "two"}},
      {"trailing\n\n\n", {"trailing"}},
      {"", {""}},
      {"\n\n", {""}},
      {"a\n\nb", {"a", "", "b"}},
  };
  for (const auto& [entry, lines] : cases) {
    Ring ring;
    ring.Write(entry);
    EXPECT_EQ(ring.last(), lines) << entry;
  }
}

TEST(Ring, CopiesEveryEntryToItsFile) {
  const auto path = std::filesystem::temp_directory_path() / ("ring-" + std::to_string(::getpid()));
  {
    Ring ring;
    ring.SetFile(std::fopen(path.c_str(), "a"));
    ring.Write("first\n");
    ring.Write("second\nthird\n");
  }
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str(), "first\nsecond\nthird\n");
  std::filesystem::remove(path);
}

}  // namespace
}  // namespace morvelin
