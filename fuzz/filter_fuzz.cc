// The filter reader on arbitrary JSON, and Match of whatever it accepts.
#include <cstdint>
#include <string_view>

#include <boost/json.hpp>

#include "event/event.h"
#include "store/store.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace morvelin;
  static const Event event = [] {
    auto key = Key::New(std::string(64, '5'));
    return key->SignAt(1800000000, 30078, {{"d", "join/x"}, {"c", "join"}}, "{}");
  }();
  boost::system::error_code ec;
  boost::json::parse_options options;
  options.allow_invalid_utf8 = true;
  const auto value = boost::json::parse(
      std::string_view(reinterpret_cast<const char*>(data), size), ec, {}, options);
  if (ec) return 0;
  if (auto filter = ParseFilter(value)) (void)filter->Match(event);
  return 0;
}
