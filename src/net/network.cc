// The network threads: each runs one single-threaded Asio context until the
// network is stopped; new sockets are spread over them in turn.
#include "net/network.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

namespace morvelin {

namespace net = boost::asio;

struct Network::Contexts {
  std::vector<std::unique_ptr<net::io_context>> all;
  std::vector<net::executor_work_guard<net::io_context::executor_type>> guards;
};

Network::Network(size_t threads) : contexts_(std::make_unique<Contexts>()) {
  if (threads == 0) threads = 1;
  for (size_t i = 0; i < threads; ++i) {
    // One thread per context: a socket's handlers never run at once, so
    // they need no strand.
    contexts_->all.push_back(std::make_unique<net::io_context>(1));
    contexts_->guards.emplace_back(contexts_->all.back()->get_executor());
  }
  for (auto& ctx : contexts_->all) threads_.emplace_back([c = ctx.get()] { c->run(); });
}

Network::~Network() { Stop(); }

void Network::Stop() {
  for (auto& ctx : contexts_->all) ctx->stop();
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
}

net::io_context& Network::next() { return *contexts_->all[next_++ % contexts_->all.size()]; }

net::io_context& Network::first() { return *contexts_->all.front(); }

}  // namespace morvelin
