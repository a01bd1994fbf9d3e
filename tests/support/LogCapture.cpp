#include "tests/support/LogCapture.h"

#include <algorithm>

namespace ostrel_test {

std::ostream& operator<<(std::ostream& os, const LogLine& line) {
  static const char* const kNames[] = {"INFO", "WARNING", "ERROR", "FATAL"};
  const char* name = (line.severity >= 0 && line.severity < 4) ? kNames[line.severity] : "?";
  // The line number is printed although LogLine's operator== leaves it out, so two entries that
  // compare equal can print differently.
  return os << name << " " << line.source << ":" << line.line << " \"" << line.text << "\"";
}

LogCapture::LogCapture() { google::AddLogSink(this); }

// The destructor body runs before the members are destroyed, so the sink is unregistered while
// mutex_ and lines_ still exist.
LogCapture::~LogCapture() { google::RemoveLogSink(this); }

void LogCapture::send(google::LogSeverity severity, const char* full_filename,
                      const char* /*base_filename*/, int line, const struct ::tm* /*tm_time*/,
                      const char* message, size_t message_len) {
  // full_filename is the source name the component logged under; glog would
  // cut it at a '/', which none of our names contain, but take it whole.
  LogLine entry{severity, full_filename ? full_filename : "", line,
                std::string(message, message_len)};
  {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.push_back(std::move(entry));
  }
  // Notified after the lock is released, so a woken waiter does not block on mutex_ straight away.
  changed_.notify_all();
}

std::vector<LogLine> LogCapture::Lines() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return lines_;
}

std::vector<LogLine> LogCapture::LinesFrom(const std::string& source) const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<LogLine> out;
  std::copy_if(lines_.begin(), lines_.end(), std::back_inserter(out),
               [&](const LogLine& l) { return l.source == source; });
  return out;
}

std::vector<std::string> LogCapture::Texts(const std::string& source,
                                           google::LogSeverity severity) const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<std::string> out;
  for (const LogLine& l : lines_) {
    if (l.source == source && l.severity == severity) out.push_back(l.text);
  }
  return out;
}

size_t LogCapture::Count(google::LogSeverity severity, const std::string& source,
                         const std::string& text) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return static_cast<size_t>(std::count_if(lines_.begin(), lines_.end(), [&](const LogLine& l) {
    return l.severity == severity && l.source == source && l.text == text;
  }));
}

bool LogCapture::Contains(google::LogSeverity severity, const std::string& source,
                          const std::string& text) const {
  // Takes no lock here: Count() locks mutex_, which is not recursive.
  return Count(severity, source, text) > 0;
}

bool LogCapture::AnyTextContains(const std::string& needle) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return std::any_of(lines_.begin(), lines_.end(),
                     [&](const LogLine& l) { return l.text.find(needle) != std::string::npos; });
}

bool LogCapture::WaitFor(google::LogSeverity severity, const std::string& source,
                         const std::string& text, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] {
    return std::any_of(lines_.begin(), lines_.end(), [&](const LogLine& l) {
      return l.severity == severity && l.source == source && l.text == text;
    });
  });
}

bool LogCapture::WaitUntil(const std::function<bool(const std::vector<LogLine>&)>& done,
                           std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mutex_);
  // `done` gets the live vector with mutex_ held, so it must not call this object's accessors
  // either, as they lock mutex_ again.
  return changed_.wait_for(lock, timeout, [&] { return done(lines_); });
}

void LogCapture::Clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  // Forgets earlier lines, so that a later wait for the same text needs a fresh one.
  lines_.clear();
}

}  // namespace ostrel_test
