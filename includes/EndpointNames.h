// Fixed endpoint names and addresses shared by the plugin manager, its
// endpoints, the servicer agents, the activity monitor and the host's
// dispatcher. Every in-process endpoint is "inproc://" followed by a name.
//
// Header-only constants; safe to use from any thread.
#pragma once

#include <string>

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

// The plugin interface version that plugins must answer and that every
// dispatcher endpoint reports.
constexpr int kPluginInterfaceVersion = 2014031201;

// "inproc://" + name.
inline std::string InprocAddress(const std::string& name) {
  return std::string(kInprocPrefix) + name;
}

}  // namespace Corvane::Ostrel
