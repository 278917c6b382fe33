#pragma once
// The registry of shared states, one value per type, filled once at start-up
// and looked up by type afterwards. The values are shared handles, so a
// look-up hands out a copy that shares the registered state.

#include <any>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <typeindex>
#include <utility>
#include <vector>

#include "platform/locked.hpp"

namespace didazur::app {

class StateRegistry {
 public:
  // Registers the state of type T under its type name; a second value of
  // the same type is a programming error and stops the program.
  template <class T>
  void add(std::string_view type_name, T value) {
    std::unique_lock lock(mutex_);
    for (const auto& entry : entries_) {
      if (entry.type == std::type_index(typeid(T))) {
        platform::fatal_error("shared state registered twice: " + std::string(type_name));
      }
    }
    entries_.push_back(Entry{std::type_index(typeid(T)), std::string(type_name), std::move(value)});
  }

  // A copy of the registered handle, or nothing when T was never registered.
  template <class T>
  std::optional<T> get() const {
    std::shared_lock lock(mutex_);
    for (const auto& entry : entries_) {
      if (entry.type == std::type_index(typeid(T))) return std::any_cast<T>(entry.value);
    }
    return std::nullopt;
  }

  // The type names in the order of registration.
  std::vector<std::string> registered_names() const {
    std::shared_lock lock(mutex_);
    std::vector<std::string> names;
    for (const auto& entry : entries_) names.push_back(entry.name);
    return names;
  }

 private:
  struct Entry {
    std::type_index type;
    std::string name;
    std::any value;
  };
  mutable std::shared_mutex mutex_;
  std::vector<Entry> entries_;
};

}  // namespace didazur::app
