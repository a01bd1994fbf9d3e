// Symbol visibility for the project's shared libraries.
//
// Both libraries are compiled with -fvisibility=hidden; a class or function
// that hosts, plugins or tools call is marked OSTREL_EXPORT.
#pragma once

#if defined(_WIN32)
#if defined(OSTREL_BUILDING_LIBRARY)
#define OSTREL_EXPORT __declspec(dllexport)
#else
#define OSTREL_EXPORT __declspec(dllimport)
#endif
#else
#define OSTREL_EXPORT __attribute__((visibility("default")))
#endif
