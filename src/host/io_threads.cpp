/*
 * Runs a set of io_contexts, each on one thread. A work guard per context keeps its run() going
 * while idle, so the threads last until stop(). Use either start() and later join(), or run(),
 * which also occupies the calling thread.
 */
#include "host/io_threads.hpp"

#include <algorithm>

namespace tarnwick::http {

namespace {
thread_local std::size_t current_index = 0;
}

IoThreads::IoThreads(std::size_t count) {
  // At least one context must exist: next() takes a remainder by the count and run() uses context
  // 0.
  count = std::max<std::size_t>(count, 1);
  contexts_.reserve(count);
  // A concurrency hint of 1: each context is only ever run by its own thread.
  for (std::size_t i = 0; i < count; ++i) {
    contexts_.push_back(std::make_unique<boost::asio::io_context>(1));
    keep_running_.push_back(boost::asio::make_work_guard(*contexts_.back()));
  }
}

IoThreads::~IoThreads() {
  // Stopping comes first; otherwise the work guards would keep join() waiting.
  stop();
  join();
}

std::vector<boost::asio::any_io_executor> IoThreads::executors() {
  std::vector<boost::asio::any_io_executor> all;
  all.reserve(contexts_.size());
  for (auto& context : contexts_) all.emplace_back(context->get_executor());
  return all;
}

boost::asio::io_context& IoThreads::next() {
  return *contexts_[next_.fetch_add(1, std::memory_order_relaxed) % contexts_.size()];
}

void IoThreads::run_one(std::size_t index) {
  current_index = index;
  contexts_[index]->run();
}

void IoThreads::start() {
  for (std::size_t i = 0; i < contexts_.size(); ++i) threads_.emplace_back([this, i] { run_one(i); });
}

void IoThreads::join() {
  for (auto& thread : threads_) thread.join();
  threads_.clear();
}

void IoThreads::run() {
  for (std::size_t i = 1; i < contexts_.size(); ++i) threads_.emplace_back([this, i] { run_one(i); });
  run_one(0);
  current_index = 0;
  join();
}

void IoThreads::stop() {
  for (auto& context : contexts_) context->stop();
}

std::size_t IoThreads::current() { return current_index; }

}  // namespace tarnwick::http
