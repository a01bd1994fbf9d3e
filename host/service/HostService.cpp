#include "HostService.h"

#include <nlohmann/json.hpp>
#include <zmq.hpp>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <memory>
#include <set>
#include <vector>

#include "ActivityMonitor.h"
#include "ActivityNotes.h"
#include "CommonPlatform.h"
#include "DevKeyReader.h"
#include "FileText.h"
#include "DispatcherLink.h"
#include "HttpGateway.h"
#include "RatManager.h"
#include "OstrelLog.h"
#include "OutOfProcServicers.h"
#include "PluginManager.h"
#include "StoreText.h"
#include "ReferenceDispatcherLink.h"
#include "StopSignal.h"
#include "TrustedCertManager.h"
#include "WebSocketSession.h"

namespace {
constexpr char kLogSource[] = "host\\HostService";
constexpr char kGatewayName[] = "ostrel-host/gateway";
constexpr char kWampBridgeName[] = "ostrel-host/gateway/wamp";
}  // namespace

namespace Corvane::Ostrel::Host {

namespace {

// The plugin folder's regular files in name order, then the single files,
// each file once: the plugin manager replaces a plugin loaded again under
// the same path, and a second offer would run its start-up code twice.
std::vector<std::string> PluginCandidates(const HostOptions& options) {
  std::vector<std::string> folderFiles;
  if (!options.pluginDirectory.empty()) {
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(options.pluginDirectory, error)) {
      std::error_code statusError;
      if (entry.is_regular_file(statusError)) folderFiles.push_back(entry.path().string());
    }
    if (error) {
      OSTREL_LOG(ERROR) << "Unable to list plugin folder " << options.pluginDirectory << ": "
                        << error.message();
    }
    std::sort(folderFiles.begin(), folderFiles.end());
  }
  std::vector<std::string> files;
  std::set<std::string> seen;
  auto offer = [&](const std::string& file) {
    std::error_code error;
    const std::string key = std::filesystem::absolute(file, error).lexically_normal().string();
    if (seen.insert(error ? file : key).second) files.push_back(file);
  };
  for (const std::string& file : folderFiles) offer(file);
  for (const std::string& file : options.pluginFiles) {
    offer(std::filesystem::absolute(file).lexically_normal().string());
  }
  return files;
}

std::string IsoTime(std::chrono::system_clock::time_point time) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(time);
  std::tm utc{};
  char text[32];
  if (!Common::Platform::UtcCalendarTime(seconds, &utc) ||
      std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc) == 0) {
    return "";
  }
  return text;
}

// The plugin manager only logs why it refused a file; whether the file is
// kept afterwards is the answer. Loading may throw (a plugin's
// RegisterPlugin, a malformed trusted list): that counts as a refusal and
// the host goes on. Each file is offered once, so "kept" means "loaded now".
bool LoadOnePlugin(PGM::PluginManager& plugins, const std::string& file) {
  // Each byte becomes one wide unit whose low byte is the byte again, so the
  // manager's narrow form of the path names the same file.
  const std::wstring path = Common::WidenBytes(file);
  try {
    plugins.LoadSinglePlugin(path);
    return plugins.HasPlugin(path);
  } catch (const std::exception& e) {
    OSTREL_LOG(ERROR) << "Loading " << file << " failed: " << e.what();
  } catch (...) {
    OSTREL_LOG(ERROR) << "Loading " << file << " failed with an unknown exception";
  }
  return false;
}

std::string StatusJson(const std::vector<std::string>& plugins, DispatcherLink* link,
                       const OutOfProcServicers& servicers, const HostOptions& options) {
  nlohmann::json status;
  status["plugins"] = plugins;
  nlohmann::json switches = nlohmann::json::array();
  if (options.admitLoginSessionServicers) switches.push_back("admit-login-session-servicers");
  status["developmentSwitches"] = std::move(switches);
  status["servicers"] = servicers.StatusJson(link);
  nlohmann::json capabilities = nlohmann::json::array();
  for (const CapabilityRoute& route : link->Capabilities()) {
    nlohmann::json entry{{"name", route.name}, {"socketAddress", route.socketAddress}};
    if (!route.authAddress.empty()) entry["authAddress"] = route.authAddress;
    capabilities.push_back(std::move(entry));
  }
  status["capabilities"] = std::move(capabilities);
  // Usage from the monitor's memory (written counts plus those still to be
  // written): the page never waits for a busy settings store.
  std::chrono::system_clock::time_point last{};
  nlohmann::json tracked = nlohmann::json::array();
  std::int64_t pending = 0;
  if (auto monitor = ActivityMonitor::GetInstance()) {
    last = monitor->GetLastActiveTime();
    for (const ActivityMonitor::EndpointCount& count : monitor->GetEndpointCounts()) {
      tracked.push_back({{"name", count.name}, {"today", count.today}, {"total", count.total}});
    }
    pending = monitor->GetPendingNotes();
  }
  status["lastActiveTime"] = IsoTime(last);
  status["lastActiveTimeMs"] =
      std::chrono::duration_cast<std::chrono::milliseconds>(last.time_since_epoch()).count();
  status["trackedEndpoints"] = std::move(tracked);
  status["usageNotesPending"] = pending;
  return status.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

int RunHost(const HostOptions& options, std::ostream& out) {
  if (!options.registryPath.empty()) Common::DevKeyReader::SetDatabasePath(options.registryPath);
  // The listener and the usage counts write the store; a host that cannot
  // would run without both, so it does not start.
  if (std::string problem; !Common::DevKeyReader::CheckWritable(&problem)) {
    OSTREL_LOG(ERROR) << problem;
    return 1;
  }
  if (options.admitLoginSessionServicers) {
    OSTREL_LOG(WARNING) << "Development switch --dev-admit-login-session-servicers is on: "
                           "servicers started inside a login session are admitted";
  }

  std::string trustedList;
  if (!options.trustedListFile.empty()) {
    if (!Common::ReadWholeFile(options.trustedListFile, &trustedList)) {
      OSTREL_LOG(ERROR) << "Unable to read the trusted list " << options.trustedListFile;
      return 1;
    }
    // An empty text selects the built-in list; a file given to replace it
    // must not widen trust to that list because it happens to be empty.
    if (trustedList.empty()) {
      OSTREL_LOG(ERROR) << "Unable to use the trusted list " << options.trustedListFile
                        << ": the file is empty";
      return 1;
    }
  }

  // 1. The shared context and the dispatcher.
  auto context = std::make_shared<zmq::context_t>();
  std::unique_ptr<ReferenceDispatcherLink> dispatcher;
  try {
    dispatcher = std::make_unique<ReferenceDispatcherLink>(context, kGatewayName);
  } catch (const std::exception& e) {
    OSTREL_LOG(ERROR) << "Unable to start the dispatcher: " << e.what();
    return 1;
  }

  // 2. The trusted list and the plugin manager that checks against it.
  auto trust = std::make_unique<PGM::TrustedCertManager>(nullptr, trustedList);
  auto plugins = std::make_unique<PGM::PluginManager>(trust->GetTrustedCerts());

  // 3. Every plugin file; a refused one is reported and skipped.
  std::vector<std::string> loaded;
  for (const std::string& file : PluginCandidates(options)) {
    if (LoadOnePlugin(*plugins, file)) {
      loaded.push_back(file);
      out << "loaded plugin " << file << std::endl;
    } else {
      out << "refused plugin " << file << " (the log says why)" << std::endl;
    }
  }

  // 4. The activity monitor binds its endpoint before anyone connects to it.
  int exitCode = 0;
  std::unique_ptr<ActivityNotes> notes;
  try {
    ActivityMonitor::Initialize(context);
    notes = std::make_unique<ActivityNotes>(context, kGatewayName);
  } catch (const zmq::error_t& e) {
    OSTREL_LOG(ERROR) << "Unable to start the activity monitor: " << e.what();
    exitCode = 1;
  }
  if (notes) {
    ActivityNotes* sink = notes.get();
    dispatcher->SetRegistrationObserver(
        [sink](const std::string& name, bool registered) { sink->RegistrationChanged(name, registered); });
  }

  std::unique_ptr<HttpGateway> gateway;
  OutOfProcServicers servicers;
  if (exitCode == 0) {
    // 5. The servicers start; their libraries register capabilities.
    const int initialized = plugins->GetCapabilityManager()->InitializeCapabilityServicers(context);
    if (initialized != 0) {
      OSTREL_LOG(WARNING) << "InitializeCapabilityServicers returned " << initialized;
    }
    for (const CapabilityRoute& route : dispatcher->Capabilities()) {
      out << "capability " << route.name << " at " << route.socketAddress;
      if (!route.authAddress.empty()) out << " (tokens checked by " << route.authAddress << ")";
      out << std::endl;
    }

    // 6. The out-of-process servicers' listener; without it the host still
    // serves the in-process capabilities.
    if (servicers.Start(options, context)) {
      out << "servicer socket " << servicers.SocketPath() << std::endl;
    }

    // 7. The gateway.
    HttpGateway::Settings settings;
    settings.address = options.httpAddress;
    settings.port = options.httpPort;
    settings.requestTimeout = options.requestTimeout;
    settings.threads = options.httpThreads;
    settings.ioThreads = options.httpIoThreads;
    settings.headTimeout = options.headTimeout;
    settings.bodyTimeout = options.bodyTimeout;
    settings.maxBodyBytes = options.maxBodyBytes;
    settings.maxConnections = options.maxConnections;
    settings.maxConnectionsPerClient = options.maxConnectionsPerClient;
    settings.maxWebSocketSessions = options.maxWebSocketSessions;
    settings.maxWebSocketSessionsPerClient = options.maxWebSocketSessionsPerClient;
    settings.memoryBudget = options.memoryBudget;
    settings.webSocketIdleTimeout = options.webSocketIdleTimeout;
    settings.tokenRevoked = [rats = Common::RatManager::GetInstance()](std::string_view token) {
      return rats != nullptr && rats->IsRatRevokedCached(token);
    };
    DispatcherLink* link = dispatcher.get();
    gateway = std::make_unique<HttpGateway>(
        settings, link, notes.get(),
        [&loaded, link, &servicers, &options] {
          return StatusJson(loaded, link, servicers, options);
        },
        std::make_unique<WampBridge>(context, kWampBridgeName));
    const int port = gateway->Bind();
    if (port < 0 || !gateway->Start()) {
      exitCode = 1;
    } else {
      const bool ipv6 = options.httpAddress.find(':') != std::string::npos;
      out << "listening on http://" << (ipv6 ? "[" : "") << options.httpAddress
          << (ipv6 ? "]" : "") << ":" << port << std::endl;
      const int signal = WaitForStopSignal();
      OSTREL_LOG(INFO) << "Stopping on signal " << signal;
      if (signal < 0) exitCode = 1;
    }
  }

  // Stop. The out-of-process servicers first, while the dispatcher still
  // takes their unregistrations. Then the gateway: no new calls, and the
  // context shutdown wakes the calls still waiting (503) so its workers can
  // be joined.
  servicers.Stop();
  dispatcher->Stop();
  context->shutdown();
  if (gateway) gateway->Stop();
  gateway.reset();
  // The host's own sockets, so that the termination below can complete.
  dispatcher->SetRegistrationObserver(nullptr);
  if (notes) notes->Close();
  dispatcher->CloseClients();
  // Context termination: listeners, dispatcher and monitor threads end on
  // ETERM and close their sockets; close() returns once all are closed.
  context->close();
  dispatcher.reset();
  plugins->GetCapabilityManager()->FinalizeCapabilityServicers();
  plugins->UnloadPlugins();
  plugins.reset();
  ActivityMonitor::Shutdown();
  notes.reset();
  trust.reset();
  out << "stopped" << std::endl;
  return exitCode;
}

}  // namespace Corvane::Ostrel::Host
