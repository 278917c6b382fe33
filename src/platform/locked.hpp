#pragma once
// A value behind one mutex. A holder that leaves by an exception poisons the
// lock: the value may be half changed, so every later lock stops the program
// with the text the lock was given ("desktop state lock poisoned").

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>

namespace didazur::platform {

// Stops the program with one line on standard error.
[[noreturn]] inline void fatal_error(std::string_view message) {
  std::fprintf(stderr, "%.*s\n", static_cast<int>(message.size()), message.data());
  std::fflush(stderr);
  std::abort();
}

template <class T>
class Locked {
 public:
  class Guard {
   public:
    Guard(Guard&& other) noexcept
        : owner_(std::exchange(other.owner_, nullptr)),
          lock_(std::move(other.lock_)),
          exceptions_at_lock_(other.exceptions_at_lock_) {}
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (owner_ != nullptr && std::uncaught_exceptions() > exceptions_at_lock_) {
        owner_->poisoned_ = true;
      }
    }

    T& operator*() const { return owner_->value_; }
    T* operator->() const { return &owner_->value_; }

   private:
    friend class Locked;
    struct Unchecked {};
    Guard(Locked& owner, Unchecked)
        : owner_(&owner), lock_(owner.mutex_), exceptions_at_lock_(std::uncaught_exceptions()) {}
    explicit Guard(Locked& owner) : Guard(owner, Unchecked{}) {
      if (owner_->poisoned_) fatal_error(owner_->poison_message_);
    }

    Locked* owner_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_at_lock_;
  };

  // poison_message must outlive the lock (a string literal).
  template <class... Args>
  explicit Locked(std::string_view poison_message, Args&&... args)
      : poison_message_(poison_message), value_(std::forward<Args>(args)...) {}

  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;

  [[nodiscard]] Guard lock() { return Guard(*this); }

  // For a lock whose poisoning is an error the caller reports rather than a
  // stop: nothing (and the lock released again) when it is poisoned.
  [[nodiscard]] std::optional<Guard> lock_unless_poisoned() {
    Guard guard(*this, typename Guard::Unchecked{});
    if (poisoned_) return std::nullopt;
    return std::optional<Guard>(std::move(guard));
  }

  // Runs f with the value under the lock and gives f's result.
  template <class F>
  decltype(auto) with(F&& f) {
    Guard guard = lock();
    return std::forward<F>(f)(*guard);
  }

  std::string_view poison_message() const { return poison_message_; }

 private:
  std::mutex mutex_;
  bool poisoned_ = false;  // guarded by mutex_
  std::string_view poison_message_;
  T value_;
};

}  // namespace didazur::platform
