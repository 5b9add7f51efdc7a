// Unmasked WebSocket text frames, as a server writes them, built straight
// into a buffer: whoever assembles many messages (a connection's queue, a
// replay's slice) frames them where they will leave from rather than in a
// string of their own. Plain functions on bytes, without any socket.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

namespace morvelin {

// The length of an unmasked frame carrying `payload` bytes.
constexpr size_t textFrameSize(uint64_t payload) {
  return payload + (payload < 126 ? 2 : payload < 65536 ? 4 : 10);
}

// Appends one unmasked text frame (FIN set) holding `parts` in order.
inline void appendTextFrame(std::string& out, std::initializer_list<std::string_view> parts) {
  uint64_t length = 0;
  for (std::string_view part : parts) length += part.size();
  out += static_cast<char>(0x81);  // FIN, text
  if (length < 126) {
    out += static_cast<char>(length);
  } else if (length < 65536) {
    out += static_cast<char>(126);
    for (int shift = 8; shift >= 0; shift -= 8) out += static_cast<char>((length >> shift) & 0xff);
  } else {
    out += static_cast<char>(127);
    for (int shift = 56; shift >= 0; shift -= 8) out += static_cast<char>((length >> shift) & 0xff);
  }
  for (std::string_view part : parts) out += part;
}

// The payload of `frame`, one whole frame as appendTextFrame wrote it.
inline std::string_view textFramePayload(std::string_view frame) {
  const auto marker = static_cast<unsigned char>(frame.size() > 1 ? frame[1] : 0);
  const size_t header = marker < 126 ? 2 : marker == 126 ? 4 : 10;
  return frame.size() < header ? std::string_view() : frame.substr(header);
}

}  // namespace morvelin
