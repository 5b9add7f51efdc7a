// The event reader on arbitrary bytes; whatever it accepts must write out as
// valid JSON that reads back to the same event.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "event/event.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace morvelin;
  auto event = ParseEvent(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!event) return 0;
  (void)event->Valid();
  (void)event->Ms();
  auto again = ParseEvent(event->JSON());
  if (!again || again->JSON() != event->JSON() || again->Serialize() != event->Serialize()) {
    std::abort();
  }
  return 0;
}
