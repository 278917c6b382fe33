#include "platform/task_runtime.hpp"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <system_error>

#include "platform/locked.hpp"

namespace didazur::platform {
namespace {

thread_local const TaskRuntime* current_runtime = nullptr;

void run_reporting_failure(UniqueTask& task) {
  try {
    task();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "task failed: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "task failed\n");
  }
}

void join_all(std::vector<std::thread>& threads) {
  for (auto& t : threads) {
    if (t.get_id() == std::this_thread::get_id()) {
      t.detach();
    } else {
      t.join();
    }
  }
  threads.clear();
}

}  // namespace

TaskRuntime::TaskRuntime() : TaskRuntime(Options{}) {}

TaskRuntime::TaskRuntime(Options options) : keep_alive_(options.keep_alive) {
  std::size_t workers = options.worker_threads;
  if (workers == 0) workers = std::max(1u, std::thread::hardware_concurrency());
  workers_.kept = workers;
  workers_.max_threads = std::max(workers, options.max_worker_threads);
  blocking_.max_threads = std::max<std::size_t>(1, options.max_blocking_threads);
  std::lock_guard lock(workers_.mutex);
  for (std::size_t i = 0; i < workers; ++i) start_thread(workers_);
}

TaskRuntime::~TaskRuntime() { shutdown(); }

void TaskRuntime::spawn(UniqueTask task) { push(workers_, std::move(task)); }

bool TaskRuntime::on_runtime_thread() const { return current_runtime == this; }

std::size_t TaskRuntime::worker_threads_now() { return thread_count(workers_); }

std::size_t TaskRuntime::blocking_threads_now() { return thread_count(blocking_); }

std::size_t TaskRuntime::thread_count(Pool& pool) {
  std::lock_guard lock(pool.mutex);
  return pool.threads.size();
}

void TaskRuntime::push(Pool& pool, UniqueTask task) {
  std::vector<std::thread> ended;
  {
    std::lock_guard lock(pool.mutex);
    if (pool.stopping) return;  // the task is dropped with its captures
    pool.queue.push_back(std::move(task));
    // Every queued task beyond the idle threads gets a thread of its own, up
    // to the cap: a busy thread may be waiting on anything.
    if (pool.queue.size() > pool.idle && pool.threads.size() < pool.max_threads) start_thread(pool);
    ended.swap(pool.ended);
  }
  pool.wake.notify_one();
  join_all(ended);
}

// Called with pool.mutex held.
void TaskRuntime::start_thread(Pool& pool) {
  try {
    pool.threads.emplace_back([this, &pool] { run_pool_thread(pool); });
  } catch (const std::system_error&) {
    // Out of threads: what is queued waits for a thread the pool has.
    if (pool.threads.empty()) fatal_error("failed to spawn thread");
  }
}

void TaskRuntime::run_pool_thread(Pool& pool) {
  current_runtime = this;
  std::unique_lock lock(pool.mutex);
  for (;;) {
    ++pool.idle;
    const bool woken = pool.wake.wait_for(lock, keep_alive_, [&] { return pool.stopping || !pool.queue.empty(); });
    --pool.idle;
    if (!woken) {
      if (pool.threads.size() <= pool.kept) continue;
      // Idle beyond the kept threads: hand this thread over to be joined.
      const auto self = std::find_if(pool.threads.begin(), pool.threads.end(),
                                     [](const std::thread& t) { return t.get_id() == std::this_thread::get_id(); });
      if (self != pool.threads.end()) {
        pool.ended.push_back(std::move(*self));
        pool.threads.erase(self);
      }
      return;
    }
    if (pool.queue.empty()) return;  // stopping and drained
    UniqueTask task = std::move(pool.queue.front());
    pool.queue.pop_front();
    lock.unlock();
    run_reporting_failure(task);
    task = UniqueTask();  // release captures before taking the lock again
    lock.lock();
  }
}

void TaskRuntime::stop_pool(Pool& pool) {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(pool.mutex);
    pool.stopping = true;
  }
  pool.wake.notify_all();
  // A task may still start threads while the pool drains; join until none are left.
  for (;;) {
    {
      std::lock_guard lock(pool.mutex);
      if (pool.threads.empty() && pool.ended.empty()) return;
      threads.swap(pool.threads);
      for (auto& t : pool.ended) threads.push_back(std::move(t));
      pool.ended.clear();
    }
    join_all(threads);
  }
}

void TaskRuntime::shutdown() {
  // Workers first: their tasks may still hand work to the blocking pool.
  stop_pool(workers_);
  stop_pool(blocking_);
}

}  // namespace didazur::platform
