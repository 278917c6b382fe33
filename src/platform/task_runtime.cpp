#include "platform/task_runtime.hpp"

#include <algorithm>
#include <cstdio>
#include <exception>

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

}  // namespace

TaskRuntime::TaskRuntime() : TaskRuntime(Options{}) {}

TaskRuntime::TaskRuntime(Options options) {
  std::size_t workers = options.worker_threads;
  if (workers == 0) workers = std::max(1u, std::thread::hardware_concurrency());
  workers_.fixed_size = workers;
  workers_.max_threads = workers;
  blocking_.max_threads = std::max<std::size_t>(1, options.max_blocking_threads);
  std::lock_guard lock(workers_.mutex);
  for (std::size_t i = 0; i < workers; ++i) start_thread(workers_);
}

TaskRuntime::~TaskRuntime() { shutdown(); }

void TaskRuntime::spawn(UniqueTask task) { push(workers_, std::move(task)); }

bool TaskRuntime::on_runtime_thread() const { return current_runtime == this; }

void TaskRuntime::push(Pool& pool, UniqueTask task) {
  std::unique_lock lock(pool.mutex);
  if (pool.stopping) return;  // the task is dropped with its captures
  pool.queue.push_back(std::move(task));
  // Every queued task beyond the idle threads gets a thread of its own, up to the cap.
  if (pool.queue.size() > pool.idle && pool.threads.size() < pool.max_threads) start_thread(pool);
  lock.unlock();
  pool.wake.notify_one();
}

// Called with pool.mutex held.
void TaskRuntime::start_thread(Pool& pool) {
  pool.threads.emplace_back([this, &pool] { run_pool_thread(pool); });
}

void TaskRuntime::run_pool_thread(Pool& pool) {
  current_runtime = this;
  std::unique_lock lock(pool.mutex);
  for (;;) {
    ++pool.idle;
    pool.wake.wait(lock, [&] { return pool.stopping || !pool.queue.empty(); });
    --pool.idle;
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
      if (pool.threads.empty()) return;
      threads.swap(pool.threads);
    }
    for (auto& t : threads) {
      if (t.get_id() == std::this_thread::get_id()) {
        t.detach();
      } else {
        t.join();
      }
    }
    threads.clear();
  }
}

void TaskRuntime::shutdown() {
  // Workers first: their tasks may still hand work to the blocking pool.
  stop_pool(workers_);
  stop_pool(blocking_);
}

}  // namespace didazur::platform
