#include "status/status.h"

#include <cstdio>
#include <string>
#include <thread>

#include "config/config.h"
#include "net/http_client.h"

namespace morvelin {
namespace {

constexpr size_t kMaxStatusText = 65536;

std::string notRunning(const std::string& port) {
  return " The Morvelin Party host isn't running on this computer (nothing answers on port " + port +
         ").\n"
         " As a service: sudo systemctl start morvelin-host   \xC2\xB7   its log: journalctl -u "
         "morvelin-host -e\n";
}

void writeAll(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

}  // namespace

int statusCommand(bool once) {
  loadDotEnv(kServiceSettings);
  const std::string port = env("PORT", "7447");
  const std::string url = "http://127.0.0.1:" + port + "/status";
  HttpOptions options;
  options.connect_timeout = std::chrono::seconds(5);
  options.total_timeout = std::chrono::seconds(5);
  while (true) {
    const HttpClient client(options);
    const auto response = client.Get(url, kMaxStatusText);
    const bool answered = response.ok();
    const std::string text = answered ? response->body : notRunning(port);
    if (once) {
      writeAll(text);
      return answered ? 0 : 1;
    }
    writeAll("\x1b[H\x1b[2J" + text +
             "\n Press Ctrl+C to leave this screen (the host keeps running).\n");
    std::this_thread::sleep_for(std::chrono::seconds(2));
  }
}

}  // namespace morvelin
