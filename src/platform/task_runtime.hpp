#pragma once
// The asynchronous runtime: worker threads that run spawned tasks, a pool
// for blocking work, and a blocking wait for plain threads. A task is a
// plain function that runs to its end on one worker, waits included, so
// both pools grow while their threads are busy: a task queued when no
// thread is free gets a new one (up to a cap), and a thread beyond the
// pool's kept ones ends once it has been idle for the keep-alive time.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace didazur::platform {

// A move-only callable of no arguments.
class UniqueTask {
 public:
  UniqueTask() = default;
  template <class F, class = std::enable_if_t<!std::is_same_v<std::decay_t<F>, UniqueTask>>>
  UniqueTask(F&& f) : body_(std::make_unique<Body<std::decay_t<F>>>(std::forward<F>(f))) {}

  explicit operator bool() const { return body_ != nullptr; }
  void operator()() { body_->run(); }

 private:
  struct Base {
    virtual ~Base() = default;
    virtual void run() = 0;
  };
  template <class F>
  struct Body final : Base {
    explicit Body(F f) : f(std::move(f)) {}
    void run() override { f(); }
    F f;
  };
  std::unique_ptr<Base> body_;
};

class TaskRuntime {
 public:
  struct Options {
    // Kept ready for the runtime's life; 0: one per hardware thread.
    std::size_t worker_threads = 0;
    // The caps of the two pools while their threads are busy.
    std::size_t max_worker_threads = 512;
    std::size_t max_blocking_threads = 512;
    // How long a thread beyond the kept ones waits idle before it ends.
    std::chrono::milliseconds keep_alive{10000};
  };

  TaskRuntime();
  explicit TaskRuntime(Options options);
  // Runs every task already queued, then joins all threads.
  ~TaskRuntime();
  TaskRuntime(const TaskRuntime&) = delete;
  TaskRuntime& operator=(const TaskRuntime&) = delete;

  // Starts a task on a worker; nothing waits for it. A task that throws is
  // reported on standard error. After shutdown() the task is dropped.
  void spawn(UniqueTask task);

  // Runs blocking work on the blocking pool; the future gives its result or exception.
  template <class F>
  auto spawn_blocking(F&& f) -> std::future<std::invoke_result_t<F>> {
    return submit(blocking_, std::forward<F>(f));
  }

  // Runs f as a task and waits for its result, for plain threads outside the
  // runtime. On one of the runtime's own threads f runs in place, so a task
  // can never wait on a queue that it holds up itself.
  template <class F>
  auto block_on(F&& f) -> std::invoke_result_t<F> {
    if (on_runtime_thread()) return std::forward<F>(f)();
    return submit(workers_, std::forward<F>(f)).get();
  }

  // True on a worker or blocking-pool thread of this runtime.
  bool on_runtime_thread() const;

  // Stops accepting tasks, runs what is queued and joins the threads. Idempotent.
  void shutdown();

  // The workers kept ready.
  std::size_t worker_count() const { return workers_.kept; }
  // The threads each pool has now, busy or idle.
  std::size_t worker_threads_now();
  std::size_t blocking_threads_now();

 private:
  struct Pool {
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<UniqueTask> queue;
    std::vector<std::thread> threads;
    // Threads that ended idle, joined by the next push or the shutdown.
    std::vector<std::thread> ended;
    std::size_t kept = 0;  // workers: started at once; blocking: 0
    std::size_t max_threads = 0;
    std::size_t idle = 0;
    bool stopping = false;
  };

  template <class F>
  auto submit(Pool& pool, F&& f) -> std::future<std::invoke_result_t<F>> {
    using R = std::invoke_result_t<F>;
    std::packaged_task<R()> job(std::forward<F>(f));
    auto result = job.get_future();
    push(pool, UniqueTask(std::move(job)));
    return result;
  }

  void push(Pool& pool, UniqueTask task);
  void start_thread(Pool& pool);
  void run_pool_thread(Pool& pool);
  static void stop_pool(Pool& pool);
  static std::size_t thread_count(Pool& pool);

  std::chrono::milliseconds keep_alive_;

  Pool workers_;
  Pool blocking_;
};

}  // namespace didazur::platform
