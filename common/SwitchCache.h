// The two switches of the settings store, read through a process-wide cache
// and written through the store (internal to the common library).
//
// Failures log one ERROR line under `logSource` (DevKeyReader's), as every
// settings call does. Any thread.
#pragma once

namespace Corvane::Ostrel::Common::store {

enum class Switch { kDisableAnalytics, kDisableSamUpdate };

// true with *value set, or false (ERROR logged) on failure; an unset switch
// reads false. Exact: answers what a fresh read would.
bool ReadSwitch(const char* logSource, Switch which, bool* value);
// false (ERROR logged) on failure.
bool WriteSwitch(const char* logSource, Switch which, bool value);

}  // namespace Corvane::Ostrel::Common::store
