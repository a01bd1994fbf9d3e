#include "host/service/HostOptions.h"

#include <ostrel/CommonPlatform.h>
#include <CLI/CLI.hpp>

#include <cmath>
#include <iostream>

namespace Corvane::Ostrel::Host {

const char* HostVersion() { return OSTREL_HOST_VERSION; }

bool SplitHostPort(const std::string& text, std::string* address, int* port) {
  const size_t colon = text.rfind(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 >= text.size()) return false;
  std::string host = text.substr(0, colon);
  if (host.front() == '[') {
    if (host.size() < 3 || host.back() != ']') return false;
    host = host.substr(1, host.size() - 2);
  }
  const std::string digits = text.substr(colon + 1);
  if (digits.size() > 5 || digits.find_first_not_of("0123456789") != std::string::npos)
    return false;
  const int value = std::stoi(digits);
  if (value > 65535) return false;
  *address = host;
  *port = value;
  return true;
}

ParseResult ParseHostOptions(int argc, char** argv) {
  HostOptions options;
  std::string http = "127.0.0.1:8080";
  double timeoutSeconds = 30.0;
  double headSeconds = 10.0;
  double bodySeconds = 60.0;
  double webSocketIdleSeconds = 120.0;

  CLI::App app{"ostrel-host: loads signed capability plugins and serves them over HTTP"};
  app.add_option("--plugins", options.pluginDirectories,
                 "folder whose *.so files are offered as plugins (repeatable; a file of a later "
                 "folder replaces one of the same name in an earlier folder; read again on SIGHUP)")
      ->allow_extra_args(false)
      ->check(CLI::ExistingDirectory);
  app.add_option("--plugin", options.pluginFiles, "a plugin file (repeatable)")
      ->allow_extra_args(false)
      ->take_all();
  app.set_version_flag("--version", std::string("ostrel-host ") + HostVersion());
  // Read at start and on every reload: a missing file is a failure of the
  // run (exit 1), not of the command line.
  app.add_option("--trusted-list", options.trustedListFile,
                 "trusted-list JSON file (default: the built-in list)");
  app.add_option("--trust-anchors", options.trustAnchors,
                 "PEM file or folder of the roots signatures must chain to (default: "
                 "OSTREL_TRUST_ANCHORS, else the system's)")
      ->check(CLI::Validator(
          [](std::string& path) { return path.empty() ? std::string("the path is empty") : ""; },
          "PATH"));
  app.add_option("--http", http, "gateway address and port, ADDRESS:PORT (port 0 picks one)")
      ->capture_default_str();
  // An empty path would silently select the default database.
  app.add_option("--registry", options.registryPath, "settings database path")
      ->check(CLI::Validator(
          [](std::string& path) { return path.empty() ? std::string("the path is empty") : ""; },
          "PATH"));
  app.add_option("--request-timeout", timeoutSeconds,
                 "seconds a request may wait for its answer before 504")
      ->capture_default_str()
      ->check(CLI::Range(0.001, 86400.0));
  app.add_option("--http-threads", options.httpThreads,
                 "gateway workers for blocking work (the status page)")
      ->capture_default_str()
      ->check(CLI::Range(1, 256));
  app.add_option("--http-io-threads", options.httpIoThreads,
                 "gateway I/O threads, each an event loop with a share of the connections "
                 "(0: half the processors the host may run on, within 2 and 8)")
      ->capture_default_str()
      ->check(CLI::Range(0, 64));

  app.add_option(
         "--head-timeout", headSeconds,
         "seconds a client may take to send a request head (and to stay idle between requests)")
      ->capture_default_str()
      ->check(CLI::Range(0.001, 86400.0));
  app.add_option("--body-timeout", bodySeconds, "seconds a client may take to send a request body")
      ->capture_default_str()
      ->check(CLI::Range(0.001, 86400.0));
  app.add_option("--max-body-bytes", options.maxBodyBytes,
                 "largest request body or WebSocket message accepted")
      ->capture_default_str()
      ->check(CLI::Range(uint64_t{1}, uint64_t{0xFFFFFFFFu}));
  app.add_option("--max-connections", options.maxConnections, "open connections at most")
      ->capture_default_str()
      ->check(CLI::Range(1, 1000000));
  app.add_option("--max-connections-per-client", options.maxConnectionsPerClient,
                 "open connections from one client address at most")
      ->capture_default_str()
      ->check(CLI::Range(1, 1000000));
  app.add_option("--max-websocket-sessions", options.maxWebSocketSessions,
                 "WebSocket sessions at most, besides the connections")
      ->capture_default_str()
      ->check(CLI::Range(0, 1000000));
  app.add_option("--memory-budget", options.memoryBudget,
                 "bytes of request bodies, answers and WebSocket messages held at most, all "
                 "clients together (0: a quarter of the memory, at most 1 GiB)")
      ->capture_default_str();
  app.add_option("--max-websocket-sessions-per-client", options.maxWebSocketSessionsPerClient,
                 "WebSocket sessions from one client address at most")
      ->capture_default_str()
      ->check(CLI::Range(0, 1000000));
  app.add_option("--websocket-idle-timeout", webSocketIdleSeconds,
                 "seconds a WebSocket session may stay without traffic")
      ->capture_default_str()
      ->check(CLI::Range(0.001, 86400.0));
  app.add_option("--servicer-socket-dir", options.servicerSocketDirectory,
                 "folder of the out-of-process servicers' socket (created 0711 if missing)")
      ->capture_default_str();
  app.add_option("--servicer-host-account", options.servicerHostAccount,
                 "account that owns the servicers' socket (default: the host's own)");
  app.add_flag("--dev-admit-login-session-servicers", options.admitLoginSessionServicers,
               "development only: admit servicers started inside a login session");

  app.add_option("--access-log", options.accessLog,
                 "append one line per request to FILE, or write it to standard output (-)")
      ->check(CLI::Validator(
          [](std::string& path) { return path.empty() ? std::string("the path is empty") : ""; },
          "FILE|-"));

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // Help and version are answers (0); everything else is a usage error.
    const int code = app.exit(e);
    return {std::nullopt, code == 0 ? 0 : 2};
  }
  if (!SplitHostPort(http, &options.httpAddress, &options.httpPort)) {
    std::cerr << "--http: expected ADDRESS:PORT, got \"" << http << "\"\n";
    return {std::nullopt, 2};
  }
  const auto milliseconds = [](double seconds) {
    return std::chrono::milliseconds(static_cast<long long>(std::llround(seconds * 1000.0)));
  };
  options.requestTimeout = milliseconds(timeoutSeconds);
  options.headTimeout = milliseconds(headSeconds);
  options.bodyTimeout = milliseconds(bodySeconds);
  options.webSocketIdleTimeout = milliseconds(webSocketIdleSeconds);
  return {options, 0};
}

// Kept out of HostService.cpp: on Windows that file sees <windows.h>, whose
// SetEnvironmentVariable macro would rename the common library's function.
bool ApplyTrustAnchors(const HostOptions& options) {
  if (options.trustAnchors.empty()) return true;
  return Common::Platform::SetEnvironmentVariable("OSTREL_TRUST_ANCHORS", options.trustAnchors);
}

}  // namespace Corvane::Ostrel::Host
