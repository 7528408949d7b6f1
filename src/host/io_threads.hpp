#pragma once
// The request threads: one io_context per thread (by default one thread per
// CPU the process may use, see cpu_count.hpp), each run by a thread of its
// own. A connection, and the database connections it borrows, live on one
// of them for their whole life, so the hot path needs no strand and takes no
// lock another thread contends for.

#include <atomic>
#include <cstddef>
#include <memory>
#include <thread>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

namespace tarnwick::http {

class IoThreads {
 public:
  explicit IoThreads(std::size_t count);
  ~IoThreads();  // stops and joins
  IoThreads(const IoThreads&) = delete;
  IoThreads& operator=(const IoThreads&) = delete;

  std::size_t size() const { return contexts_.size(); }
  boost::asio::io_context& context(std::size_t index) { return *contexts_[index]; }
  // One executor per thread, in thread order (for the database pool's shards).
  std::vector<boost::asio::any_io_executor> executors();
  // Where the next accepted connection goes: each thread in turn.
  boost::asio::io_context& next();

  // Runs every context, the calling thread running the first one; returns
  // when all have stopped.
  void run();
  // Starts a thread per context and returns; join() waits for them.
  void start();
  void join();
  // Stops every context; safe from any thread. Until then a context runs
  // even while it has nothing to do.
  void stop();

  // The index of the request thread the caller runs on; 0 on any other
  // thread (start-up, tests), which then shares the first thread's shard.
  static std::size_t current();

 private:
  void run_one(std::size_t index);

  std::vector<std::unique_ptr<boost::asio::io_context>> contexts_;
  std::vector<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> keep_running_;
  std::vector<std::thread> threads_;
  std::atomic<std::size_t> next_{0};
};

}  // namespace tarnwick::http
