/*
 * Copies a server's error output to a log under a byte budget per time window. The forwarding loop
 * owns the reader and does the writing, while the throttle only keeps counts and returns text,
 * taking the time as an argument.
 */
#include "mcp/stderr_forwarder.hpp"

#include "records/file_store.hpp"

namespace didazur::mcp {

namespace {

// A log that cannot be written loses the line; the server goes on.
void write_all(int fd, std::string_view bytes) { (void)records::write_all_bytes(fd, bytes); }

}  // namespace

std::string StderrThrottle::pass(std::string_view line, Clock::time_point now) {
  std::string out = report(now);
  if (!window_end_) window_end_ = now + limit_.window;
  // The budget counts what is written, prefix and newline included: "hi" behind "[mcp:a] " costs 8
  // + 2 + 1 = 11 bytes.
  const std::size_t size = prefix_.size() + line.size() + 1;
  // With a limit of 100 and 90 used, a 20-byte line is dropped, and so is a 5-byte one after it,
  // because dropped_ is no longer 0.
  if (dropped_ > 0 || used_ + size > limit_.bytes) {
    ++dropped_;
    return out;
  }
  used_ += size;
  out.append(prefix_).append(line).append("\n");
  return out;
}

std::string StderrThrottle::report(Clock::time_point now) {
  if (!window_end_ || now < *window_end_) return {};
  return close_window();
}

std::string StderrThrottle::finish() { return close_window(); }

std::optional<StderrThrottle::Clock::time_point> StderrThrottle::report_due() const {
  if (dropped_ == 0) return std::nullopt;
  return window_end_;
}

std::string StderrThrottle::close_window() {
  const std::size_t dropped = dropped_;
  window_end_.reset();
  used_ = 0;
  dropped_ = 0;
  if (dropped == 0) return {};
  return prefix_ + std::to_string(dropped) + " lines dropped\n";
}

void forward_mcp_stderr(const std::string& id, platform::UniqueFd stderr_fd, int out_fd, StderrLimit limit) {
  platform::LineReader lines(std::move(stderr_fd));
  StderrThrottle throttle(id, limit);
  for (;;) {
    // Waiting only until the count falls due lets it be written on time even if the server has
    // gone quiet.
    auto read = lines.read(throttle.report_due());
    const auto now = StderrThrottle::Clock::now();
    switch (read.outcome) {
      case platform::LineReader::Outcome::timed_out:
        write_all(out_fd, throttle.report(now));
        break;
      case platform::LineReader::Outcome::end:
        write_all(out_fd, throttle.finish());
        return;
      case platform::LineReader::Outcome::line:
        write_all(out_fd, throttle.pass(read.line.text, now));
        break;
    }
  }
}

}  // namespace didazur::mcp
