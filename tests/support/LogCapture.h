// Captures the log lines written while it lives, so tests can assert on the
// exact texts, severities and source names.
//
// Install one per test (a member of the fixture, or a local). It is a glog
// LogSink: lines from every thread arrive, and the accessors may be called
// from any thread.
#pragma once

#include <glog/logging.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

namespace ostrel_test {

struct LogLine {
  google::LogSeverity severity;
  std::string source;  // the component's source name, e.g. "PluginManager"
  int line;
  std::string text;

  bool operator==(const LogLine& other) const {
    return severity == other.severity && source == other.source && text == other.text;
  }
};

std::ostream& operator<<(std::ostream& os, const LogLine& line);

class LogCapture : public google::LogSink {
 public:
  LogCapture();
  ~LogCapture() override;
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  void send(google::LogSeverity severity, const char* full_filename, const char* base_filename,
            int line, const struct ::tm* tm_time, const char* message, size_t message_len) override;

  // Every captured line, in the order written.
  std::vector<LogLine> Lines() const;
  // The captured lines of one source, in order.
  std::vector<LogLine> LinesFrom(const std::string& source) const;
  // The texts of one source and severity, in order.
  std::vector<std::string> Texts(const std::string& source, google::LogSeverity severity) const;
  // True if a line with exactly this severity, source and text was written.
  bool Contains(google::LogSeverity severity, const std::string& source,
                const std::string& text) const;
  // Number of lines with exactly this severity, source and text.
  size_t Count(google::LogSeverity severity, const std::string& source,
               const std::string& text) const;
  // True if any captured line's text contains `needle` (for checking that a
  // secret never reached the log).
  bool AnyTextContains(const std::string& needle) const;
  // Waits until a line with this severity, source and text has been written,
  // for at most `timeout`; returns whether it was.
  bool WaitFor(google::LogSeverity severity, const std::string& source, const std::string& text,
               std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  // Waits until `done` holds for the lines captured so far (it is asked
  // again after each new line), for at most `timeout`; returns whether it
  // did. `done` runs under the capture's lock: it must not log.
  bool WaitUntil(const std::function<bool(const std::vector<LogLine>&)>& done,
                 std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  void Clear();

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<LogLine> lines_;  // guarded by mutex_
};

}  // namespace ostrel_test
