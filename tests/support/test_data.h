// Reading the project's test data (tests/data).
#pragma once

#include <fstream>
#include <sstream>
#include <string>

#include <boost/json.hpp>

namespace morvelin::testing {

inline std::string readTestFile(const std::string& name) {
  std::ifstream in(std::string(MORVELIN_TEST_DATA) + "/" + name, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

inline boost::json::value readJsonFixture(const std::string& name) {
  return boost::json::parse(readTestFile(name));
}

}  // namespace morvelin::testing
