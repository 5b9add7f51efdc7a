// Bridges between the network threads' coroutines and the blocking world,
// for the few translation units that run code on the network threads (they
// are slow to compile: keep Asio out of every other file).
#pragma once

#include <functional>
#include <memory>
#include <utility>

#include <boost/asio.hpp>

namespace morvelin::netio {

namespace asio = boost::asio;

// Completion token giving (error_code, results...) tuples instead of
// exceptions.
inline constexpr auto tuple = asio::as_tuple(asio::use_awaitable);

// Suspends the calling coroutine until `start` hands a value to the
// callback it is given, from any thread; resumes on the coroutine's own
// executor.
template <class T, class Start>
asio::awaitable<T> await(Start start) {
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(T)>(
      [start = std::move(start)](auto handler) mutable {
        auto h = std::make_shared<decltype(handler)>(std::move(handler));
        start([h](T value) {
          auto ex = asio::get_associated_executor(*h);
          asio::post(ex, [h, value = std::move(value)]() mutable { std::move(*h)(std::move(value)); });
        });
      },
      asio::use_awaitable);
}

// Runs `work` through `post` (a function taking a std::function<void()>,
// such as a worker pool's) and awaits its result.
template <class T, class Post, class Work>
asio::awaitable<T> offload(Post post, Work work) {
  return await<T>([post = std::move(post), work = std::move(work)](std::function<void(T)> done) mutable {
    post([work = std::move(work), done = std::move(done)]() mutable { done(work()); });
  });
}

// Ends a coroutine quietly: every error it meets is a reason to stop, and
// none is worth more than closing its socket.
inline void quietly(std::exception_ptr) {}

}  // namespace morvelin::netio
