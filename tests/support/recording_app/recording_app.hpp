#pragma once
// An application handle without a window that records what handlers ask of
// it: every event with its payload, window requests, opened targets, exit,
// and the tray the setup hook creates.

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/shell.hpp"

namespace didazur::testing {

class RecordingApp : public platform::ShellApp {
 public:
  struct Event {
    std::string name;
    std::string payload;
  };

  // When false, every emission fails (no page listening).
  void set_emission_succeeds(bool succeeds) {
    std::lock_guard lock(mutex_);
    emission_succeeds_ = succeeds;
  }

  bool emit(std::string_view event, std::string_view payload_json) override {
    std::lock_guard lock(mutex_);
    events_.push_back({std::string(event), std::string(payload_json)});
    return emission_succeeds_;
  }

  void show_window() override { record("show"); }
  void hide_window() override { record("hide"); }
  void unminimize_window() override { record("unminimize"); }
  void focus_window() override { record("focus"); }
  std::string open_with_default_handler(std::string_view target) override {
    record("open " + std::string(target));
    return open_error_;
  }
  void exit(int code) override { record("exit " + std::to_string(code)); }

  std::string create_tray(platform::TraySpec spec) override {
    std::lock_guard lock(mutex_);
    requests_.push_back("tray");
    if (tray_error_.empty()) tray_ = std::move(spec);
    return tray_error_;
  }

  // The error text that create_tray gives; empty: success.
  void set_tray_error(std::string error) {
    std::lock_guard lock(mutex_);
    tray_error_ = std::move(error);
  }

  // The tray created last (its menu handlers call back into this app).
  platform::TraySpec tray() const {
    std::lock_guard lock(mutex_);
    return tray_;
  }

  void clear_requests() {
    std::lock_guard lock(mutex_);
    requests_.clear();
  }

  // The error text that open_with_default_handler gives; empty: success.
  void set_open_error(std::string error) {
    std::lock_guard lock(mutex_);
    open_error_ = std::move(error);
  }

  std::vector<Event> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  std::vector<std::string> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  void record(std::string request) {
    std::lock_guard lock(mutex_);
    requests_.push_back(std::move(request));
  }

  mutable std::mutex mutex_;
  bool emission_succeeds_ = true;
  std::string open_error_;
  std::string tray_error_;
  platform::TraySpec tray_;
  std::vector<Event> events_;
  std::vector<std::string> requests_;
};

}  // namespace didazur::testing
