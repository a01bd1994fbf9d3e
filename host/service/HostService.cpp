#include "host/service/HostService.h"

#include <nlohmann/json.hpp>
#include <zmq.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <vector>

#include <ostrel/ActivityMonitor.h>
#include <ostrel/AsciiCase.h>
#include <ostrel/CommonPlatform.h>
#include <ostrel/DevKeyReader.h>
#include <ostrel/FileText.h>
#include <ostrel/FileVerification.h>
#include <ostrel/OstrelLog.h>
#include <ostrel/PluginManager.h>
#include <ostrel/RatManager.h>
#include <ostrel/StoreText.h>
#include <ostrel/ThreadAnnotations.h>
#include <ostrel/TrustedCertManager.h>
#include <ostrel/TrustedCertificates.h>
#include "host/service/ActivityNotes.h"
#include "host/service/DispatcherLink.h"
#include "host/service/HttpGateway.h"
#include "host/service/OutOfProcServicers.h"
#include "host/service/Readiness.h"
#include "host/service/ReferenceDispatcherLink.h"
#include "host/service/StopSignal.h"
#include "host/service/WebSocketSession.h"

namespace {
constexpr char kLogSource[] = "host\\HostService";
constexpr char kGatewayName[] = "ostrel-host/gateway";
constexpr char kWampBridgeName[] = "ostrel-host/gateway/wamp";
// How long the stop waits for the activity monitor to take the last notes.
constexpr std::chrono::milliseconds kNotesDrainBound{2000};
}  // namespace

namespace Corvane::Ostrel::Host {

namespace {

// What tells a changed plugin file between two readings of the folder: a
// file replaced, rewritten or touched has another size or time.
struct FileStamp {
  std::uintmax_t size = 0;
  std::filesystem::file_time_type modified{};
  bool operator==(const FileStamp& other) const {
    return size == other.size && modified == other.modified;
  }
};

FileStamp StampOf(const std::string& file) {
  std::error_code error;
  FileStamp stamp;
  stamp.size = std::filesystem::file_size(file, error);
  if (error) stamp.size = 0;
  stamp.modified = std::filesystem::last_write_time(file, error);
  return stamp;
}

// The platform's file name ending of a plugin library (".so", ".dll"),
// compared without regard to case where file names are (Windows).
constexpr char kPluginSuffix[] = OSTREL_PLUGIN_SUFFIX;
constexpr bool kCaselessFileNames = OSTREL_CASELESS_FILE_NAMES;

bool IsPluginFileName(const std::filesystem::path& file) {
  const std::string extension = file.extension().string();
  return kCaselessFileNames ? EqualsIgnoringAsciiCase(extension, kPluginSuffix)
                            : extension == kPluginSuffix;
}

// The plugin folders' plugin libraries (*.so, *.dll), folder by folder in name order, then the
// single files, each file once: a second offer would run its start-up code
// twice. A file of a later folder replaces the one of the same name from an
// earlier folder (INFO logged). False (ERROR logged, the folder added to
// *unlisted when given) when a folder could not be listed.
bool PluginCandidates(const HostOptions& options, std::vector<std::string>* files,
                      std::vector<std::string>* unlisted = nullptr) {
  // File name -> path, in the order the names were first seen.
  std::vector<std::string> names;
  std::map<std::string, std::string> byName;
  bool listed = true;
  for (const std::string& folder : options.pluginDirectories) {
    std::vector<std::string> folderFiles;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
      std::error_code statusError;
      if (!entry.is_regular_file(statusError)) continue;
      // A backup or a half-copied file next to the plugin is not a plugin.
      if (!IsPluginFileName(entry.path())) {
        OSTREL_LOG(INFO) << "Skipping " << entry.path().string() << ": not a " << kPluginSuffix
                         << " file";
        continue;
      }
      folderFiles.push_back(entry.path().string());
    }
    if (error) {
      OSTREL_LOG(ERROR) << "Unable to list plugin folder " << folder << ": " << error.message();
      listed = false;
      if (unlisted != nullptr) unlisted->push_back(folder);
    }
    std::sort(folderFiles.begin(), folderFiles.end());
    for (const std::string& file : folderFiles) {
      const std::string name = std::filesystem::path(file).filename().string();
      auto [it, inserted] = byName.emplace(name, file);
      if (inserted) {
        names.push_back(name);
      } else if (it->second != file) {
        OSTREL_LOG(INFO) << "Skipping " << it->second << ": " << file << " replaces it";
        it->second = file;
      }
    }
  }
  files->clear();
  std::set<std::string> seen;
  auto offer = [&](const std::string& file) {
    std::error_code error;
    const std::string key = std::filesystem::absolute(file, error).lexically_normal().string();
    if (seen.insert(error ? file : key).second) files->push_back(file);
  };
  for (const std::string& name : names) offer(byName[name]);
  for (const std::string& file : options.pluginFiles) {
    offer(std::filesystem::absolute(file).lexically_normal().string());
  }
  return listed;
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

// Reads the trusted list the options name (the built-in one when none is
// named) and checks that it parses. False with *error when the file cannot
// be read, is empty (an empty text would select the built-in list) or is not
// a valid list: a host that trusts nothing because of a typo must not start.
bool ReadTrustedList(const HostOptions& options, std::string* text, std::string* error) {
  if (options.trustedListFile.empty()) {
    *text = PGM::TrustedCertManager::ReadBuiltInTrustedList();
    if (text->empty()) return true;  // a library built without a list
  } else {
    if (!Common::ReadWholeFile(options.trustedListFile, text)) {
      *error = "unable to read the trusted list " + options.trustedListFile;
      return false;
    }
    if (text->empty()) {
      *error = "unable to use the trusted list " + options.trustedListFile + ": the file is empty";
      return false;
    }
  }
  Common::TrustedCertificateRecords certificates;
  Common::TrustedRootRecords roots;
  std::string reason;
  if (!Common::TrustedCertificates::Parse(*text, &certificates, &roots, &reason)) {
    *error = "the trusted list " +
             (options.trustedListFile.empty() ? std::string("built into the library")
                                              : options.trustedListFile) +
             " is not valid: " + reason;
    return false;
  }
  return true;
}

// The host's own parsed copy of the trusted list, which only the host
// thread reads (the listener re-reads the process-wide one for each peer on
// its own thread).
std::unique_ptr<Common::TrustedCertificates> ParsedList(const std::string& text) {
  auto list = std::make_unique<Common::TrustedCertificates>(nullptr, text);
  list->LoadTrustedCertificates();
  return list;
}

void WarnWhenNothingIsTrusted(const Common::TrustedCertificates& list, const HostOptions& options) {
  if (!list.GetTrustedCertificates().empty()) return;
  OSTREL_LOG(WARNING) << "No signer is trusted"
                      << (options.trustedListFile.empty()
                              ? " (no --trusted-list given and none built in)"
                              : " by " + options.trustedListFile)
                      << ": every plugin and servicer will be refused";
}

// What the status page shows of the host's own state; written by the host
// thread, read by the gateway's workers.
struct HostState {
  std::chrono::system_clock::time_point started = std::chrono::system_clock::now();
  mutable ::Ostrel::Mutex mutex;
  std::map<std::string, FileStamp> loaded OSTREL_GUARDED_BY(mutex);
  std::map<std::string, std::string> refused OSTREL_GUARDED_BY(mutex);  // file -> reason
  std::size_t trustedSigners OSTREL_GUARDED_BY(mutex) = 0;
  std::string lastReload OSTREL_GUARDED_BY(mutex);                   // empty: none yet
  std::vector<std::string> reloadFailures OSTREL_GUARDED_BY(mutex);  // of the last reload
};

// Offers `file` to the plugin manager and records the verdict; the stdout
// line and, for a refusal, a WARNING give the reason. Loading may throw (a
// plugin's RegisterPlugin, a malformed trusted list): that counts as a
// refusal and the host goes on.
bool OfferPlugin(PGM::PluginManager& plugins, const std::string& file, HostState& state,
                 std::ostream& out) {
  // Each byte becomes one wide unit whose low byte is the byte again, so the
  // manager's narrow form of the path names the same file.
  const std::wstring path = Common::WidenBytes(file);
  const FileStamp stamp = StampOf(file);
  std::string reason;
  try {
    plugins.LoadSinglePlugin(path);
    reason = plugins.LastRefusal();
    if (reason.empty() && !plugins.HasPlugin(path)) reason = "the plugin manager refused it";
  } catch (const std::exception& e) {
    reason = std::string("loading failed: ") + e.what();
  } catch (...) {
    reason = "loading failed with an unknown exception";
  }
  ::Ostrel::MutexLock lock(state.mutex);
  if (reason.empty()) {
    state.loaded[file] = stamp;
    state.refused.erase(file);
    out << "loaded plugin " << file << std::endl;
    return true;
  }
  // A refused replacement leaves the running plugin as it was.
  OSTREL_LOG(WARNING) << "Refused plugin " << file << ": " << reason;
  state.refused[file] = reason;
  out << "refused plugin " << file << ": " << reason << std::endl;
  return false;
}

void RetirePlugin(PGM::PluginManager& plugins, const std::string& file, const std::string& why,
                  HostState& state, std::ostream& out) {
  plugins.UnloadSinglePlugin(Common::WidenBytes(file));
  OSTREL_LOG(INFO) << "Unloaded plugin " << file << ": " << why;
  ::Ostrel::MutexLock lock(state.mutex);
  state.loaded.erase(file);
  out << "unloaded plugin " << file << ": " << why << std::endl;
}

std::string StatusJson(const HostState& state, DispatcherLink* link,
                       const OutOfProcServicers& servicers, const HostOptions& options) {
  nlohmann::json status;
  status["version"] = HostVersion();
  status["startTime"] = IsoTime(state.started);
  {
    ::Ostrel::MutexLock lock(state.mutex);
    nlohmann::json loaded = nlohmann::json::array();
    for (const auto& entry : state.loaded) loaded.push_back(entry.first);
    status["plugins"] = std::move(loaded);
    nlohmann::json refused = nlohmann::json::array();
    for (const auto& [file, reason] : state.refused) {
      refused.push_back({{"file", file}, {"reason", reason}});
    }
    status["refusedPlugins"] = std::move(refused);
    status["trustedSigners"] = state.trustedSigners;
    if (state.trustedSigners == 0) {
      status["warnings"] = {"no signer is trusted: every plugin and servicer is refused"};
    }
    status["lastReload"] =
        state.lastReload.empty() ? nlohmann::json(nullptr) : nlohmann::json(state.lastReload);
    status["lastReloadFailures"] = state.reloadFailures;
  }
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

// The optional access log: one line per answered request,
//   TIME PEER METHOD PATH STATUS BYTES MICROSECONDS REQUEST-ID
// e.g. "2026-01-02T03:04:05.678Z 127.0.0.1:40312 GET /loopback/echo 200 5 812 17"
// (request id 0: the request reached no capability). The gateway's record
// holds no header value and no query, so no token reaches the file.
class AccessLog {
 public:
  // "-" writes to `out`; anything else is a file opened for appending.
  // Null (ERROR logged) when the file cannot be opened.
  static std::unique_ptr<AccessLog> Open(const std::string& where, std::ostream& out) {
    if (where == "-") return std::unique_ptr<AccessLog>(new AccessLog(&out, nullptr));
    auto file = std::make_unique<std::ofstream>(where, std::ios::app | std::ios::binary);
    if (!*file) {
      OSTREL_LOG(ERROR) << "Unable to open the access log " << where;
      return nullptr;
    }
    std::ostream* stream = file.get();
    return std::unique_ptr<AccessLog>(new AccessLog(stream, std::move(file)));
  }

  // Any I/O thread.
  void Write(const AccessRecord& record) {
    const std::string line = Line(record);
    ::Ostrel::MutexLock lock(mutex_);
    *stream_ << line << std::flush;
  }

  static std::string Line(const AccessRecord& record) {
    const auto millis =
        std::chrono::duration_cast<std::chrono::milliseconds>(record.time.time_since_epoch())
            .count() %
        1000;
    std::string time = IsoTime(record.time);
    char fraction[8];
    std::snprintf(fraction, sizeof fraction, ".%03d", static_cast<int>(millis));
    if (!time.empty()) time.insert(time.size() - 1, fraction);
    return time + " " + Printable(record.peer) + " " + Printable(record.method) + " " +
           Printable(record.path) + " " + std::to_string(record.status) + " " +
           std::to_string(record.bytes) + " " + std::to_string(record.duration.count()) + " " +
           std::to_string(record.requestId) + "\n";
  }

 private:
  AccessLog(std::ostream* stream, std::unique_ptr<std::ofstream> file)
      : stream_(stream), file_(std::move(file)) {}

  // Spaces and control bytes as %XX, so one field stays one word and a
  // line one line.
  static std::string Printable(const std::string& text) {
    std::string result;
    for (const unsigned char c : text) {
      if (c > 0x20 && c < 0x7F && c != '%') {
        result.push_back(static_cast<char>(c));
      } else {
        char escaped[4];
        std::snprintf(escaped, sizeof escaped, "%%%02X", c);
        result += escaped;
      }
    }
    return result.empty() ? "-" : result;
  }

  ::Ostrel::Mutex mutex_;
  std::ostream* const stream_ OSTREL_PT_GUARDED_BY(mutex_);
  std::unique_ptr<std::ofstream> file_;
};

// Everything a reload may change, and what the host holds of it.
struct Reloadable {
  const HostOptions& options;
  PGM::PluginManager& plugins;
  OutOfProcServicers& servicers;
  HostState& state;
  std::ostream& out;
  std::string trustedText;                            // the list in force
  std::unique_ptr<Common::TrustedCertificates> list;  // parsed from trustedText
};

// Reads the trusted list, the servicer accounts and the plugin folder
// again. Whatever cannot be read again stays as it is; each failure is
// logged and listed on the status page. The trust anchors need no step of
// their own: every check reads them again once their files changed.
void Reload(Reloadable& host) {
  NotifyReloading();
  OSTREL_LOG(INFO) << "Reloading";
  std::vector<std::string> failures;

  std::string text;
  std::string error;
  if (!ReadTrustedList(host.options, &text, &error)) {
    OSTREL_LOG(ERROR) << "Reload: keeping the trusted list in force: " << error;
    failures.push_back("trusted list: " + error);
  } else if (text != host.trustedText) {
    std::unique_ptr<Common::TrustedCertificates> list = ParsedList(text);
    host.plugins.SetTrustedCertificates(list.get());
    host.list = std::move(list);
    host.trustedText = text;
    // The listener checks each new peer against the process-wide list.
    Common::ReplaceTrustedCertificatesJson(text);
    OSTREL_LOG(INFO) << "Reload: the trusted list now names "
                     << host.list->GetTrustedCertificates().size() << " signers";
    WarnWhenNothingIsTrusted(*host.list, host.options);
  }
  {
    ::Ostrel::MutexLock lock(host.state.mutex);
    host.state.trustedSigners = host.list->GetTrustedCertificates().size();
  }

  error.clear();
  if (!host.servicers.ReloadAccounts(&error)) {
    OSTREL_LOG(ERROR) << "Reload: the servicer accounts were not read again: " << error;
    failures.push_back("servicer accounts: " + error);
  }

  std::vector<std::string> candidates;
  std::vector<std::string> unlisted;
  const bool listed = PluginCandidates(host.options, &candidates, &unlisted);
  for (const std::string& folder : unlisted) {
    failures.push_back("plugin folder: unable to list " + folder);
  }
  std::map<std::string, FileStamp> loaded;
  {
    ::Ostrel::MutexLock lock(host.state.mutex);
    loaded = host.state.loaded;
    // Refusals are decided again below, for the files still offered.
    host.state.refused.clear();
  }
  const std::set<std::string> offered(candidates.begin(), candidates.end());
  if (listed) {
    for (const auto& entry : loaded) {
      if (offered.count(entry.first) == 0) {
        std::error_code error;
        const bool present = std::filesystem::is_regular_file(entry.first, error);
        RetirePlugin(
            host.plugins, entry.first,
            present ? "a file of the same name in a later folder replaces it" : "its file is gone",
            host.state, host.out);
      }
    }
  }
  for (const std::string& file : candidates) {
    const auto kept = loaded.find(file);
    if (kept == loaded.end() || !(kept->second == StampOf(file))) {
      OfferPlugin(host.plugins, file, host.state, host.out);  // new, or changed: replaced
      continue;
    }
    // Unchanged, but the list or the anchors may have changed.
    std::string reason;
    try {
      const PGM::FileVerification::Verdict verdict =
          PGM::FileVerification::CheckLibraryAndCertificate(file, host.list.get());
      if (verdict == PGM::FileVerification::Verdict::kLibraryNotTrusted) {
        reason = "The DLL is not trusted";
      } else if (verdict == PGM::FileVerification::Verdict::kCertificateNotTrusted) {
        reason = "The certificate is not trusted";
      }
    } catch (const std::exception& e) {
      reason = std::string("the trust check failed: ") + e.what();
    }
    if (!reason.empty()) {
      RetirePlugin(host.plugins, file, "no longer trusted", host.state, host.out);
      ::Ostrel::MutexLock lock(host.state.mutex);
      host.state.refused[file] = reason;
      OSTREL_LOG(WARNING) << "Refused plugin " << file << ": " << reason;
      host.out << "refused plugin " << file << ": " << reason << std::endl;
    }
  }

  {
    ::Ostrel::MutexLock lock(host.state.mutex);
    host.state.lastReload = IsoTime(std::chrono::system_clock::now());
    host.state.reloadFailures = failures;
  }
  if (failures.empty()) {
    OSTREL_LOG(INFO) << "Reload done";
  } else {
    OSTREL_LOG(WARNING) << "Reload done with " << failures.size()
                        << " failures; what could not be read again stays as it was";
  }
  host.out << "reloaded" << std::endl;
  NotifyReady();
}

}  // namespace

int RunHost(const HostOptions& options, std::ostream& out) {
  // Before anything is verified.
  if (!ApplyTrustAnchors(options)) {
    OSTREL_LOG(ERROR) << "Unable to start: unable to set the trust anchors "
                      << options.trustAnchors;
    return 1;
  }
  if (!options.trustAnchors.empty()) OSTREL_LOG(INFO) << "Trust anchors: " << options.trustAnchors;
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

  std::string trustedText;
  {
    std::string error;
    if (!ReadTrustedList(options, &trustedText, &error)) {
      OSTREL_LOG(ERROR) << "Unable to start: " << error;
      return 1;
    }
  }
  std::unique_ptr<AccessLog> accessLog;
  if (!options.accessLog.empty()) {
    accessLog = AccessLog::Open(options.accessLog, out);
    if (!accessLog) return 1;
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
  DispatcherLink* link = dispatcher.get();

  // 2. The trusted list (the process-wide one the listener joins, and the
  // host's own parsed copy) and the plugin manager that checks against it.
  HostState state;
  auto trust = std::make_unique<PGM::TrustedCertManager>(nullptr, trustedText);
  std::unique_ptr<Common::TrustedCertificates> list = ParsedList(trustedText);
  WarnWhenNothingIsTrusted(*list, options);
  {
    // No other thread reads it yet; the lock keeps the rule one rule.
    ::Ostrel::MutexLock lock(state.mutex);
    state.trustedSigners = list->GetTrustedCertificates().size();
  }
  auto plugins = std::make_unique<PGM::PluginManager>(list.get());
  plugins->SetNamesAtAddress([link](const std::string& address) {
    std::vector<std::string> names;
    // Held for the loop: the routes may be replaced on another thread, and a
    // range over the temporary's target would outlive the temporary.
    const auto routes = link->Routes();
    for (const CapabilityRoute& route : *routes) {
      if (route.socketAddress == address) names.push_back(route.name);
    }
    return names;
  });

  // 3. The activity monitor binds its endpoint before anyone connects to it.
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
    dispatcher->SetRegistrationObserver([sink](const std::string& name, bool registered) {
      sink->RegistrationChanged(name, registered);
    });
    // A note names a registration by its name or, from an agent, by the
    // name's base address.
    ActivityMonitor::GetInstance()->SetRegisteredQuery([link](const std::string& endpoint) {
      const auto routes = link->Routes();
      return std::any_of(routes->begin(), routes->end(), [&](const CapabilityRoute& route) {
        return route.name == endpoint ||
               ActivityMonitor::ExtractBaseAddress(route.name) == endpoint;
      });
    });
  }

  std::unique_ptr<HttpGateway> gateway;
  OutOfProcServicers servicers;
  if (exitCode == 0) {
    // 4. The registry runs before the first plugin: each plugin's servicers
    // start as it is loaded, in load order, so a capability name that a
    // later file registers again is refused for that file. 5. Every plugin
    // file; a refused one is reported and skipped.
    const int initialized = plugins->GetCapabilityManager()->InitializeCapabilityServicers(context);
    if (initialized != 0) {
      OSTREL_LOG(WARNING) << "InitializeCapabilityServicers returned " << initialized;
    }
    std::vector<std::string> candidates;
    PluginCandidates(options, &candidates);
    for (const std::string& file : candidates) OfferPlugin(*plugins, file, state, out);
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
    if (accessLog) {
      AccessLog* log = accessLog.get();
      settings.accessLog = [log](const AccessRecord& record) { log->Write(record); };
    }
    settings.tokenRevoked = [rats = Common::RatManager::GetInstance()](std::string_view token) {
      return rats != nullptr && rats->IsRatRevokedCached(token);
    };
    gateway = std::make_unique<HttpGateway>(
        settings, link, notes.get(),
        [&state, link, &servicers, &options] {
          return StatusJson(state, link, servicers, options);
        },
        std::make_unique<WampBridge>(context, kWampBridgeName));
    const int port = gateway->Bind();
    if (port < 0 || !gateway->Start()) {
      exitCode = 1;
    } else {
      const bool ipv6 = options.httpAddress.find(':') != std::string::npos;
      out << "listening on http://" << (ipv6 ? "[" : "") << options.httpAddress << (ipv6 ? "]" : "")
          << ":" << port << std::endl;
      NotifyReady();
      Reloadable reloadable{options, *plugins, servicers, state, out, trustedText, std::move(list)};
      for (;;) {
        const int signal = WaitForStopSignal();
        if (signal == ReloadSignal()) {
          Reload(reloadable);
          continue;
        }
        OSTREL_LOG(INFO) << "Stopping on signal " << signal;
        if (signal < 0) exitCode = 1;
        break;
      }
      NotifyStopping();
      // The manager must not keep a pointer to the list destroyed below.
      list = std::move(reloadable.list);
    }
  }
  // Stop. The out-of-process servicers first, while the dispatcher still
  // takes their unregistrations. Then the gateway: no new calls, and the
  // context shutdown wakes the calls still waiting (503) so its workers can
  // be joined.
  servicers.Stop();
  dispatcher->Stop();
  // The gateway's notes held for their batch go while the monitor takes
  // them; the servicers' agents sent theirs as they ended.
  if (gateway) gateway->NotesAtOnce();
  // Then the monitor takes every note sent so far before the context's
  // shutdown ends its thread.
  if (auto monitor = ActivityMonitor::GetInstance()) {
    if (!monitor->Drain(*context, kNotesDrainBound)) {
      OSTREL_LOG(WARNING) << "The activity monitor did not take every note before the stop";
    }
  }
  context->shutdown();
  if (gateway) gateway->Stop();
  gateway.reset();
  // The host's own sockets, so that the termination below can complete.
  dispatcher->SetRegistrationObserver(nullptr);
  if (auto monitor = ActivityMonitor::GetInstance()) monitor->SetRegisteredQuery(nullptr);
  if (notes) notes->Close();
  dispatcher->CloseSockets();
  // Context termination: listeners, dispatcher and monitor threads end on
  // ETERM and close their sockets; close() returns once all are closed.
  context->close();
  plugins->SetNamesAtAddress(nullptr);  // it asks the dispatcher
  dispatcher.reset();
  plugins->GetCapabilityManager()->FinalizeCapabilityServicers();
  plugins->UnloadPlugins();
  plugins.reset();
  list.reset();
  ActivityMonitor::Shutdown();
  notes.reset();
  trust.reset();
  out << "stopped" << std::endl;
  return exitCode;
}

}  // namespace Corvane::Ostrel::Host
