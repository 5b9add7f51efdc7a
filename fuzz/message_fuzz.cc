// Feeds arbitrary bytes to a connection's message handler, as if they had
// arrived in one WebSocket message, and checks that every answer is a
// well-formed wire message.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <future>
#include <memory>
#include <string>

#include <boost/json.hpp>

#include "relay/relay.h"
#include "relay/client.h"
#include "store/store.h"

namespace morvelin {
namespace {

class SilentClient : public Client {
 public:
  explicit SilentClient(Relay& relay) : Client(relay, newChallenge()) {}
  bool offer(Outgoing, bool) override { return true; }
  void cancel() override {}
};

struct World {
  World() {
    char tmpl[] = "/tmp/message-fuzz-XXXXXX";
    cfg.DB = std::string(mkdtemp(tmpl)) + "/morvelin.db";
    cfg.Key = std::make_shared<const Key>(*Key::New(std::string(64, '3')));
    store = std::move(*Store::Open(cfg));
    relay = std::make_unique<Relay>(cfg, *store);
    client = std::make_unique<SilentClient>(*relay);
  }
  Config cfg;
  std::unique_ptr<Store> store;
  std::unique_ptr<Relay> relay;
  std::unique_ptr<SilentClient> client;
};

}  // namespace
}  // namespace morvelin

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace morvelin;
  static World* world = new World();
  std::promise<Reply> answered;
  world->client->Handle(std::string_view(reinterpret_cast<const char*>(data), size),
                        [&](Reply reply) { answered.set_value(std::move(reply)); });
  const Reply reply = answered.get_future().get();
  for (const std::string& message : reply.messages) {
    boost::system::error_code ec;
    const auto value = boost::json::parse(message, ec);
    if (ec || !value.is_array()) std::abort();
  }
  return 0;
}
