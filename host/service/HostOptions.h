// Command-line options of ostrel-host.
//
// ParseHostOptions turns argv into a HostOptions value or tells the caller
// to exit: 0 after --help or --version (written to stdout), 2 after a usage
// error (reported on stderr).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace Corvane::Ostrel::Host {

struct HostOptions {
  // Plugin folders, in the order given: every regular file named *.so in
  // them is offered to the plugin manager, folder by folder in name order;
  // SIGHUP reads them again. A file of a later folder replaces the file of
  // the same name in an earlier one, so an operator's folder given after
  // the packaged one overrides a packaged plugin by its name.
  std::vector<std::string> pluginDirectories;
  // Single plugin files, in the order given, after the folder's files.
  std::vector<std::string> pluginFiles;
  // Path of a trusted-list JSON file; empty selects the list built into the
  // plugin manager.
  std::string trustedListFile;
  // PEM file or folder of the roots a signature must chain to; empty keeps
  // OSTREL_TRUST_ANCHORS, else the platform's default (/etc/ostrel/
  // trust-anchors; the machine's Root store on Windows). An option as well
  // as the variable because a Windows service's environment is its
  // service key's, which an install command does not write.
  std::string trustAnchors;
  // Address and port of the HTTP gateway; port 0 picks a free one.
  std::string httpAddress = "127.0.0.1";
  int httpPort = 8080;
  // Settings database path; empty (not given: `--registry ""` is refused)
  // keeps the common library's default (OSTREL_REGISTRY or the system
  // default).
  std::string registryPath;
  // Longest a gateway request waits for the capability's answer.
  std::chrono::milliseconds requestTimeout{30000};
  // Gateway workers for blocking work (the status page).
  int httpThreads = 16;
  // Gateway I/O threads (event loops); 0 picks a number from the
  // machine's hardware threads.
  int httpIoThreads = 0;
  // Longest a client may take to send a whole request head (also the
  // keep-alive idle time), and a whole body.
  std::chrono::milliseconds headTimeout{10000};
  std::chrono::milliseconds bodyTimeout{60000};
  // Largest request body (and WebSocket message) the gateway accepts.
  uint64_t maxBodyBytes = 64u << 20;
  // Open connections at most; more are answered 503 and closed.
  int maxConnections = 4096;
  int maxConnectionsPerClient = 256;
  int maxWebSocketSessions = 1024;
  int maxWebSocketSessionsPerClient = 64;
  // Bytes the gateway holds for its clients at most; 0: its default.
  uint64_t memoryBudget = 0;
  // A WebSocket session with no traffic for this long is closed.
  std::chrono::milliseconds webSocketIdleTimeout{120000};
  // Folder of the out-of-process servicers' socket.
  std::string servicerSocketDirectory = "/run/ostrel";
  // Account that owns that socket (a name or a uid); empty: the account the
  // host runs as.
  std::string servicerHostAccount;
  // Development switch, off by default: admit servicers that run inside a
  // login session (a program started from a desktop shell), which are no
  // services. The host logs a WARNING at start and shows it on the status
  // page.
  bool admitLoginSessionServicers = false;
  // Where the gateway writes one line per request: a file (appended to),
  // "-" for standard output; empty: no access log.
  std::string accessLog;
};

// The version ostrel-host reports.
const char* HostVersion();

struct ParseResult {
  std::optional<HostOptions> options;  // empty: exit with exitCode
  int exitCode = 0;
};

ParseResult ParseHostOptions(int argc, char** argv);

// Makes --trust-anchors (when given) the roots of every signature check of
// this process: it sets OSTREL_TRUST_ANCHORS, which the trust provider reads
// at each check. Call before any check, while no other thread reads the
// environment. False when the variable cannot be set.
bool ApplyTrustAnchors(const HostOptions& options);

// Splits "ADDRESS:PORT" (the address may be a bracketed IPv6 literal).
// Returns false for a missing colon, an empty address or a port outside
// 0..65535.
bool SplitHostPort(const std::string& text, std::string* address, int* port);

}  // namespace Corvane::Ostrel::Host
