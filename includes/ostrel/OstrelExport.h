// Symbol visibility for the project's shared libraries.
//
// Every library is compiled with -fvisibility=hidden; a class or function
// that hosts, plugins, tools or the other libraries call is marked with its
// own library's macro:
//
//   OSTREL_COMMON_EXPORT    the common library (ostrelcommon)
//   OSTREL_EXPORT           the plugin manager (pluginmanager)
//   OSTREL_SERVICER_EXPORT  the servicer library (ostrel_servicer)
//   OSTREL_INTERFACE        the header-only layer's interfaces, which no
//                           library owns
//
// On Linux each is default visibility. On Windows a DLL exports only its
// own symbols and imports those of the DLLs it links: each library's build
// defines OSTREL_BUILDING_<LIBRARY>, which turns its macro into dllexport
// and leaves every other library's macro dllimport (the plugin manager
// includes the common library's headers and must import, not re-export,
// what they declare). The header-only interfaces have no DLL to come from:
// each module keeps its own copy of their inline members, so on Windows
// OSTREL_INTERFACE is empty.
#pragma once

#if defined(_WIN32)
#define OSTREL_DLL_EXPORT_ __declspec(dllexport)
#define OSTREL_DLL_IMPORT_ __declspec(dllimport)
#if defined(OSTREL_BUILDING_COMMON)
#define OSTREL_COMMON_EXPORT OSTREL_DLL_EXPORT_
#else
#define OSTREL_COMMON_EXPORT OSTREL_DLL_IMPORT_
#endif
#if defined(OSTREL_BUILDING_PLUGINMANAGER)
#define OSTREL_EXPORT OSTREL_DLL_EXPORT_
#else
#define OSTREL_EXPORT OSTREL_DLL_IMPORT_
#endif
#if defined(OSTREL_BUILDING_SERVICER)
#define OSTREL_SERVICER_EXPORT OSTREL_DLL_EXPORT_
#else
#define OSTREL_SERVICER_EXPORT OSTREL_DLL_IMPORT_
#endif
#define OSTREL_INTERFACE
#else
#define OSTREL_COMMON_EXPORT __attribute__((visibility("default")))
#define OSTREL_EXPORT __attribute__((visibility("default")))
#define OSTREL_SERVICER_EXPORT __attribute__((visibility("default")))
#define OSTREL_INTERFACE __attribute__((visibility("default")))
#endif
