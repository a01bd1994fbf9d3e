// Fixed endpoint names and addresses shared by the plugin manager, its
// endpoints, the servicer agents, the activity monitor and the host's
// dispatcher. Every in-process endpoint is "inproc://" followed by a name.
//
// Header-only constants; safe to use from any thread.
#pragma once

#include <cstdio>
#include <string>

#include <ostrel/InterfaceVersion.h>

namespace Corvane::Ostrel {

constexpr const char* kInprocPrefix = "inproc://";

// Where endpoints push their messages and where they register.
constexpr const char* kDispatcherEndpoint = "dispatcher";
constexpr const char* kDispatcherRegisterEndpoint = "dispatcher-register";

// Bound by the activity monitor before any servicer agent connects.
constexpr const char* kActivityMonitorEndpoint = "activityMonitor";

// Destination of authentication-path registrations.
constexpr const char* kResourceAccessTokenEndpoint = "resourceaccesstoken";

// Destination and source of the token revocations a wrapped library sends.
constexpr const char* kCsAgentEndpoint = "cs_agent";
constexpr const char* kCsWrapperSource = "pluginmanager_cswrapper";

// "inproc://" + name.
inline std::string InprocAddress(const std::string& name) {
  return std::string(kInprocPrefix) + name;
}

// "inproc://" + name + "#" + the address of `owner` + suffix: a control
// address private to one object, told apart from every other object's while
// that object lives.
inline std::string PrivateInprocAddress(const std::string& name, const void* owner,
                                        const std::string& suffix = std::string()) {
  char pointer[2 * sizeof(void*) + 8];
  std::snprintf(pointer, sizeof pointer, "%p", owner);
  return InprocAddress(name + "#" + pointer + suffix);
}

}  // namespace Corvane::Ostrel
