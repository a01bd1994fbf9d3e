// Logging: one glog stream, each line tagged with the source name of the
// component that wrote it ("PluginManager", "OutOfProc\\CapabilityServicerAgent",
// ...) and the line number.
//
// A source file declares its name once, at namespace scope:
//
//   namespace { constexpr char kLogSource[] = "PluginManager"; }
//
// and logs with OSTREL_LOG(INFO|WARNING|ERROR) << ...;  header templates,
// which have no file of their own, name it per statement with
// OSTREL_LOG_AS("includes\\DispatcherEndPoint", ERROR) << ...;
//
// The source name takes the place of glog's file name, so sinks and the
// default output show it. glog strips only up to the last '/', so the
// backslash-separated names arrive whole.
//
// Never log a token, a key or any other secret: log its length.
#pragma once

#include <glog/logging.h>

#define OSTREL_LOG_AS(source, severity) \
  ::google::LogMessage((source), __LINE__, ::google::GLOG_##severity).stream()

#define OSTREL_LOG(severity) OSTREL_LOG_AS(kLogSource, severity)
