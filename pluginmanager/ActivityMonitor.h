// The process-wide activity monitor.
//
// Listens on "inproc://activityMonitor" for Activity messages (type 21) that
// the servicer agents send about the traffic they relay. From them it keeps
// the time of the last activity, which the host reads, and, unless analytics
// are switched off, maintains the tracked endpoints and their daily and total
// use counts in the settings store (DevKeyReader).
//
// Lifecycle: the host calls Initialize(context) once, before any servicer
// agent connects; Initialize, Shutdown and GetInstance use the class-wide
// pointer without a lock, so the host calls them from one thread and not
// while other threads call GetInstance. The listen thread ends only when its
// receive fails, which is how the host's termination of the shared context
// stops it; Shutdown (or the release of the last GetInstance copy) joins it,
// and so waits until the context is terminated.
//
// Threads: one listen thread ("ActivityMonitor::VekActivityListenLoop") owns
// the PULL socket and does all store updates; GetLastActiveTime may be called
// from any thread.
//
// Logs under the source name "ActivityMonitor".
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>
#include <zmq.hpp>

#include "OstrelExport.h"

class OSTREL_EXPORT ActivityMonitor {
 public:
  // Creates the instance unless it exists (a second call keeps the first
  // instance, its socket and its thread, whatever context it is given).
  // Binds the PULL socket and starts the listen thread. Throws zmq::error_t
  // when the socket cannot be created, configured or bound (for instance,
  // the endpoint is already bound on this context) and std::system_error
  // when the thread cannot start; the instance then stays empty.
  static void Initialize(const std::shared_ptr<zmq::context_t>& context);

  // Empties the instance. When that was the last reference the monitor is
  // destroyed here, which joins the listen thread.
  static void Shutdown();

  // The instance; empty before Initialize and after Shutdown.
  static std::shared_ptr<ActivityMonitor> GetInstance();

  // The time of the last activity; the clock's epoch until the first one.
  std::chrono::system_clock::time_point GetLastActiveTime();

  // The test capabilities that are never tracked or counted, in a fixed
  // order; a new vector each call.
  static std::vector<std::string> GetExcludedCapabilities();

  // Cuts an address after its second path segment or at the first query
  // character ('?' or '&') after the first '/':
  //   "svc/cap/sub" -> "svc/cap", "svc/cap?x" -> "svc/cap", "abc?x=1" -> "abc".
  // An address that starts with '/' is returned unchanged.
  static std::string ExtractBaseAddress(const std::string& address);

  // Joins the listen thread (waits until its receive fails).
  ~ActivityMonitor();

  ActivityMonitor(const ActivityMonitor&) = delete;
  ActivityMonitor& operator=(const ActivityMonitor&) = delete;

 private:
  explicit ActivityMonitor(const std::shared_ptr<zmq::context_t>& context);

  // Body of the listen thread; the thread holds the only lasting reference to
  // the socket and closes it before it returns.
  void VekActivityListenLoop(std::shared_ptr<zmq::socket_t> socket);

  // Acts on one received message; never throws for bad input.
  void HandleMessage(const uint8_t* data, size_t size);
  // Sets the last active time to now.
  void Touch();

  std::thread listenThread_;
  std::chrono::system_clock::time_point lastActiveTime_{};  // guarded by lock_
  std::mutex lock_;

  static std::shared_ptr<ActivityMonitor> instance_;
};
