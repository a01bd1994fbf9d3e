// The activity monitor's suite: a running monitor over a fresh store, and
// what its cases share. The cases that need a platform's own mechanism (its
// thread listing, its signals) sit in posix/ and win32/ beside this file.
#pragma once

#include <ostrel/ActivityMonitor.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>
#include <zmq.hpp>

#include <ostrel/CmfFrame.h>
#include <ostrel/CmfMessages.h>
#include <ostrel/DevKeyReader.h>
#include <ostrel/EndpointNames.h>
#include "tests/support/LogCapture.h"
#include "tests/support/TempDir.h"
#include "tests/wrapper/TestEnvironment.h"

namespace activity_test {

namespace Cmf = Corvane::Ostrel::Cmf;
using Corvane::Ostrel::Common::DevKeyReader;
using Corvane::Ostrel::Common::EndpointUsage;
using Clock = std::chrono::system_clock;
using Bytes = std::vector<uint8_t>;

inline constexpr char kSource[] = "ActivityMonitor";
inline constexpr char kInvalidData[] = "Received invalid data for activity";
inline constexpr auto kWait = std::chrono::seconds(10);

// A LogCapture that can also wait until a line has been written n times.
class CountingCapture : public ostrel_test::LogCapture {
 public:
  void send(google::LogSeverity severity, const char* full_filename, const char* base_filename,
            int line, const struct ::tm* tm_time, const char* message,
            size_t message_len) override {
    LogCapture::send(severity, full_filename, base_filename, line, tm_time, message, message_len);
    std::lock_guard<std::mutex> guard(mutex_);
    written_.notify_all();
  }

  bool WaitForCount(google::LogSeverity severity, const std::string& source,
                    const std::string& text, size_t count) {
    std::unique_lock<std::mutex> lock(mutex_);
    return written_.wait_for(lock, kWait, [&] { return Count(severity, source, text) >= count; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable written_;
};

inline Bytes ToBytes(const zmq::message_t& message) {
  const auto* data = static_cast<const uint8_t*>(message.data());
  return Bytes(data, data + message.size());
}

inline Bytes Activity(const std::string& source, const std::string& destination, uint16_t kind,
                      bool flag) {
  return ToBytes(Cmf::MakeActivity(source, destination, kind, flag));
}

inline EndpointUsage UsageOf(const std::wstring& name) {
  EndpointUsage usage;
  EXPECT_EQ(DevKeyReader::GetEndpointUsage(name, &usage), DevKeyReader::kStatusDone)
      << "endpoint not tracked";
  return usage;
}

inline std::vector<std::wstring> Tracked() {
  std::vector<std::wstring> names;
  EXPECT_TRUE(DevKeyReader::ReadTrackedEndpoints(&names));
  return names;
}

inline std::wstring Wide(const std::string& ascii) {
  return std::wstring(ascii.begin(), ascii.end());
}

// A running monitor on a fresh context and a fresh store holding two tracked
// endpoints: "svc/tracked" and the excluded "loopback/echo" (put there
// directly, as an operator could, to show the monitor still never counts it).
class ActivityMonitorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(ostrel_test::SetVariable("OSTREL_REGISTRY", DbPath()));
    ASSERT_EQ(DevKeyReader::AddTrackedEndpoint(L"svc/tracked"), DevKeyReader::kStatusDone);
    ASSERT_EQ(DevKeyReader::AddTrackedEndpoint(L"loopback/echo"), DevKeyReader::kStatusDone);
    context_ = std::make_shared<zmq::context_t>();
    ActivityMonitor::Initialize(context_);
    monitor_ = ActivityMonitor::GetInstance();
    ASSERT_TRUE(monitor_);
    push_ = zmq::socket_t(*context_, zmq::socket_type::push);
    push_.set(zmq::sockopt::linger, 0);
    push_.connect(Corvane::Ostrel::InprocAddress(Corvane::Ostrel::kActivityMonitorEndpoint));
  }

  void TearDown() override {
    if (push_) push_.close();
    if (context_->handle() != nullptr) context_->close();  // ends the listen thread
    monitor_.reset();
    ActivityMonitor::Shutdown();
    DevKeyReader::SetDatabasePath("");
    EXPECT_TRUE(ostrel_test::UnsetVariable("OSTREL_REGISTRY"));
  }

  void Send(const Bytes& bytes) {
    ASSERT_TRUE(push_.send(zmq::buffer(bytes), zmq::send_flags::none));
  }

  // Returns once every message sent before it has been handled and what it
  // changed is written: the monitor handles one socket's messages in order,
  // and it answers a frame of another type with an ERROR line that the
  // capture can wait for.
  void Sync() {
    Handled();
    ASSERT_TRUE(monitor_->WaitUntilWritten(kWait)) << "the monitor did not write what it holds";
  }
  // Returns once every message sent before it has been handled (not
  // necessarily written).
  void Handled() {
    Send({3, 0, 0, 0, 0, 0, 0, 0, 0});
    ASSERT_TRUE(cap_.WaitForCount(google::GLOG_ERROR, kSource, kInvalidData, ++syncs_))
        << "the monitor did not handle the sync message";
  }

  // The counts the monitor shows for `name` ({-1, -1} when it shows none).
  EndpointUsage Shown(const std::string& name) {
    for (const ActivityMonitor::EndpointCount& count : monitor_->GetEndpointCounts()) {
      if (count.name == name) return {count.today, count.total};
    }
    return {-1, -1};
  }

  std::string DbPath() const { return dir_.File("registry.db"); }

  bool TimeMovedSince(Clock::time_point before) {
    const Clock::time_point last = monitor_->GetLastActiveTime();
    return last >= before && last <= Clock::now();
  }

  ostrel_test::TempDir dir_;
  CountingCapture cap_;
  std::shared_ptr<zmq::context_t> context_;
  std::shared_ptr<ActivityMonitor> monitor_;
  zmq::socket_t push_;
  size_t syncs_ = 0;
};

// The store's tracked endpoints as the fixture leaves them.
inline const std::vector<std::wstring> kInitial = {L"svc/tracked", L"loopback/echo"};

}  // namespace activity_test
