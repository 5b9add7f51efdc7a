// The network threads: a small fixed set of single-threaded Asio contexts
// on which every socket of the process lives (the relay's listeners and
// connections, the host network's outgoing WebSocket connections).
// Nothing that runs on them may block: waiting on the store, a lock held
// across I/O or a slow peer belongs on a worker or a task of its own.
//
// The entry makes one Network for the process. Code that needs to run on
// it includes "net/await.h" (Asio and the coroutine bridges); everyone else
// sees only this plain header.
//
// Thread safety: every member may be called from any thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <thread>
#include <vector>

namespace boost::asio {
class io_context;
}

namespace morvelin {

class Network {
 public:
  static constexpr size_t kDefaultThreads = 2;

  // Starts `threads` threads, each running its own context until Stop.
  explicit Network(size_t threads = kDefaultThreads);
  // Stops and joins the threads.
  ~Network();
  Network(const Network&) = delete;
  Network& operator=(const Network&) = delete;

  // Stops every context and joins the threads; handlers still queued are
  // dropped. Idempotent. Must not be called from a network thread.
  void Stop();

  // The contexts in turn, to spread new sockets over the threads.
  boost::asio::io_context& next();
  // Always the same context (listeners live there).
  boost::asio::io_context& first();

 private:
  struct Contexts;
  std::unique_ptr<Contexts> contexts_;
  std::vector<std::thread> threads_;
  std::atomic<size_t> next_{0};
};

}  // namespace morvelin
