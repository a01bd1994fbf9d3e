// Win32CSM: the connection manager's listener on Windows.
//
// One named pipe, \\.\pipe\{GUID}, byte mode, remote clients rejected, every
// instance overlapped and created with the SuitableDacl descriptor (owner
// the host service; servicers may read and write, only the host may create
// instances; interactive and network logons denied). The first instance
// carries FILE_FLAG_FIRST_PIPE_INSTANCE and WRITE_DAC, so a pipe of that
// name made by anyone else first makes Initialize fail. Its name is
// published through DevKeyReader once the instance exists. One listener per
// store: a published pipe that still answers refuses the start, one that
// does not has its name withdrawn.
//
// The connection thread waits on the current instance's connection event
// and the exit event. A connected client first takes a slot of its account
// (the client token's user), then is validated on this thread
// (Win32CSSecurityEnforcer) and either handed to CreateCSAgent inside a
// counted communicator or disconnected, in both cases only after the next
// instance exists. At the connection limit no next instance is made: the
// listener pauses (clients find the pipe busy, as WaitNamedPipeW tells them)
// and resumes as soon as a connection closes.
//
// What any transport decides the same way lives outside this folder
// (ServicerConnections.h): the table, the limits with the pause, the
// refusal counts, the counted communicator with its 503 answers, the
// store's record of the name. This file adds the pipe, its instances, the
// client's account and the cutting off of a connection (DisconnectNamedPipe
// on a duplicate of its instance).
#include <windows.h>

#include <cstdint>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>

#include <ostrel/DevKeyReader.h>
#include <ostrel/GenericScopedHandle.h>
#include <ostrel/NamedPipeCommunicator.h>
#include <ostrel/OstrelLog.h>
#include <ostrel/Platform.h>
#include <ostrel/ServicerListener.h>
#include <ostrel/ThreadAnnotations.h>
#include <ostrel/TrustedCertManager.h>
#include <ostrel/TrustedCertificates.h>
#include "pluginmanager/OutOfProc/ServicerConnections.h"
#include "pluginmanager/OutOfProc/ServicerListenerBase.h"
#include "pluginmanager/OutOfProc/win32/SuitableDacl.h"
#include "pluginmanager/OutOfProc/win32/Win32CSSecurityEnforcer.h"

namespace {
constexpr const char* kLogSource = Corvane::Ostrel::kServicerListenerLogSource;
constexpr char kHandlerName[] = "Win32CSM::CsConnectionRequestHandler";
constexpr DWORD kFirstOpenMode = 0x400C0003;  // duplex, WRITE_DAC, first instance, overlapped
constexpr DWORD kNextOpenMode = 0x40000003;   // duplex, overlapped
constexpr DWORD kPipeMode = 8;                // byte type and read mode, blocking, local only
constexpr DWORD kBufferSize = 64 * 1024;
constexpr size_t kMaxAccountKeys = 4096;
constexpr std::int64_t kOverflowAccount = -2;
// Windows names accounts by SID (AdmittedPeer::account); no uid is reported.
constexpr std::int64_t kNoUid = -1;
}  // namespace

namespace Corvane::Ostrel {

extern const char kServicerListenerLogSource[] = "OutOfProc\\Win32CSM";

namespace {

using Common::ScopedHandle;

std::wstring Wide(const std::string& text) { return std::wstring(text.begin(), text.end()); }

ScopedHandle MakeEvent(bool manualReset) {
  return ScopedHandle(::CreateEventW(nullptr, manualReset, FALSE, nullptr));
}

// What answers at a published pipe name: an instance exists (free or busy).
NameProbe ProbePipe(const std::string& name) {
  NameProbe probe;
  if (name.rfind("\\\\.\\pipe\\", 0) != 0) return probe;
  if (::WaitNamedPipeW(Wide(name).c_str(), 1) || ::GetLastError() == ERROR_SEM_TIMEOUT) {
    probe.state = NameProbe::kAnswers;
  }
  return probe;
}

class Win32CSM : public ServicerListenerBase<ScopedHandle>, public IServicerConnectionStatus {
 public:
  explicit Win32CSM(const ServicerListenerSettings& settings)
      : settings_(settings),
        trust_(nullptr, Common::CurrentTrustedCertificatesJson()),
        dacl_({settings.platform.hostServiceSid}),
        closedEvent_(std::make_shared<ScopedHandle>(MakeEvent(false))),
        table_(MakeTable(closedEvent_)),
        admission_(table_, settings) {
    if (!dacl_.IsValid()) throw std::runtime_error("Failed to setup the DACL");
    // The connection limit is the listener's (ListenerAdmission); the
    // system's instance limit leaves room for one instance more: a refused
    // client's instance is still open while the next one is made.
    maxInstances_ = settings.maxConnections + 1 >= PIPE_UNLIMITED_INSTANCES
                        ? PIPE_UNLIMITED_INSTANCES
                        : static_cast<DWORD>(settings.maxConnections + 1);
  }

  ~Win32CSM() override {
    // The connection thread uses this object's members: end it while they
    // exist (Finalize is idempotent).
    Finalize();
  }

  ScopedHandle EstablishFirstInstance() override { return ScopedHandle(EstablishFirstCsPipe()); }

  ScopedHandle MakeExitEvent() override {
    ScopedHandle event = MakeEvent(false);
    if (!event) OSTREL_LOG(ERROR) << ::GetLastError();
    return event;
  }

  void CsConnectionRequestHandler() override {
    PLATFORM::SetThreadName("csm-accept");
    OSTREL_LOG(INFO) << "Starting: " << kHandlerName << " thread";
    ScopedHandle current(firstInstance_.Release());
    ScopedHandle connected = MakeEvent(false);
    OVERLAPPED overlapped{};
    overlapped.hEvent = connected.Get();
    while (!IsStopRequested()) {
      if (!current) {
        // Paused at the connection limit: wait for a connection to close.
        if (!admission_.MayAccept()) {
          HANDLE waits[2] = {exitEvent_.Get(), closedEvent_->Get()};
          if (::WaitForMultipleObjects(2, waits, FALSE, INFINITE) == WAIT_OBJECT_0) {
            OSTREL_LOG(INFO) << "Exit request: " << kHandlerName << " thread told to shutdown";
            break;
          }
          continue;
        }
        current.Reset(BuildNextInstance());
        if (!current) break;
      }
      if (!::ConnectNamedPipe(current.Get(), &overlapped)) {
        const DWORD error = ::GetLastError();
        if (error == ERROR_PIPE_CONNECTED) {
          ::SetEvent(connected.Get());
        } else if (error != ERROR_IO_PENDING) {
          OSTREL_LOG(ERROR)
              << "Failed to start waiting for a connection on the CS pipe.  Got error: " << error;
          break;
        }
      }
      OSTREL_LOG(INFO) << "Wait for either a pipe connection or for an exit request";
      HANDLE waits[2] = {exitEvent_.Get(), connected.Get()};
      const DWORD which = ::WaitForMultipleObjects(2, waits, FALSE, INFINITE);
      if (which == WAIT_OBJECT_0) {
        OSTREL_LOG(INFO) << "Exit request: " << kHandlerName << " thread told to shutdown";
        // The pending connect must not outlive `overlapped`.
        (void)::CancelIoEx(current.Get(), &overlapped);
        DWORD ignored = 0;
        (void)::GetOverlappedResult(current.Get(), &overlapped, &ignored, TRUE);
        break;
      }
      if (which != WAIT_OBJECT_0 + 1) {
        // The wait itself failed: waiting again would spin.
        OSTREL_LOG(ERROR) << "Failed to start waiting for a connection on the CS pipe.  Got error: "
                          << ::GetLastError();
        (void)::CancelIoEx(current.Get(), &overlapped);
        DWORD ignored = 0;
        (void)::GetOverlappedResult(current.Get(), &overlapped, &ignored, TRUE);
        break;
      }
      OSTREL_LOG(INFO) << "Pipe connection on cs pipe.  Using pipe handle to create cs agent";
      ScopedHandle client(current.Release());
      const std::uint64_t acceptedAt = PGM::Win32CSSecurityEnforcer::FileTimeNow();
      Admit(client, acceptedAt);
      // The next instance exists before a refused client is disconnected.
      if (admission_.MayAccept()) {
        current.Reset(BuildNextInstance());
        if (!current) break;  // `client` closes as the loop ends
      }
    }
    OSTREL_LOG(INFO) << kHandlerName << " exiting";
  }

  void RequestExit() override {
    if (exitEvent_) ::SetEvent(exitEvent_.Get());
  }

  std::string SocketPath() const override {
    std::lock_guard<std::mutex> guard(nameMutex_);
    return published_;
  }
  std::vector<ConnectedServicer> ConnectedServicers() const override { return table_->OpenList(); }
  std::vector<ServicerRefusal> RefusedServicers() const override { return table_->Refusals(); }

 private:
  static std::shared_ptr<ConnectionTable> MakeTable(const std::shared_ptr<ScopedHandle>& closed) {
    if (!*closed) throw std::runtime_error("CreateEventW failed");
    return std::make_shared<ConnectionTable>([closed] { ::SetEvent(closed->Get()); });
  }

  // The account key the table counts a client's connections under; a
  // client whose account cannot be read counts as a process of its own.
  PeerAccount AccountOf(const std::string& sid, ULONG pid) {
    const std::string key = sid.empty() ? "process " + std::to_string(pid) : sid;
    std::lock_guard<std::mutex> guard(accountsMutex_);
    const auto found = accounts_.find(key);
    if (found != accounts_.end()) return found->second;
    // Clients choose how many processes they start: past the bound the
    // rest share one key.
    if (accounts_.size() >= kMaxAccountKeys) return kOverflowAccount;
    const PeerAccount account = static_cast<PeerAccount>(accounts_.size());
    accounts_.emplace(key, account);
    return account;
  }

  // A connected client: its slot, its validation, and its agent. Whatever
  // is left in `client` afterwards is closed by the caller.
  void Admit(ScopedHandle& client, std::uint64_t acceptedAt) {
    ULONG pid = 0;
    (void)::GetNamedPipeClientProcessId(client.Get(), &pid);
    const std::string sid = PGM::Win32CSSecurityEnforcer::ClientUserSid(client.Get(), pid);
    const PeerAccount account = AccountOf(sid, pid);
    ConnectionSlot slot = admission_.Reserve(account);
    if (!slot.Held()) {
      admission_.AccountFull(account);
      return;
    }
    Common::TrustedCertificates* certificates = trust_.GetTrustedCerts();
    if (certificates != nullptr) certificates->LoadTrustedCertificates();
    PGM::Win32CSSecurityEnforcer enforcer(
        client.Get(), certificates,
        [this](const std::string& s) { return dacl_.IsPermittedPeer(s); }, acceptedAt);
    enforcer.SetAdmitLoginSessions(settings_.admitLoginSessions);
    const auto& peer = enforcer.GetPeer();
    if (!enforcer.ValidateCS()) {
      (void)table_->Refused(enforcer.RefusalReason(), kNoUid, peer.executable);
      return;
    }
    // The cut-off works on a duplicate of the instance, so it never touches
    // a handle the communicator has closed.
    HANDLE duplicate = nullptr;
    (void)::DuplicateHandle(::GetCurrentProcess(), client.Get(), ::GetCurrentProcess(), &duplicate,
                            0, FALSE, DUPLICATE_SAME_ACCESS);
    auto cutHandle = std::make_shared<ScopedHandle>(duplicate);
    std::unique_ptr<Common::IOutOfProcCommunicator> communicator;
    try {
      communicator = Common::MakeNamedPipeCommunicator(client);
    } catch (const std::exception& e) {
      OSTREL_LOG(ERROR) << "Unable to create a CS agent for process " << peer.pid << ": "
                        << e.what();
      return;
    }
    const int id = table_->Add(
        {peer.pid, kNoUid, peer.executable, {}},
        [cutHandle] {
          if (*cutHandle) (void)::DisconnectNamedPipe(cutHandle->Get());
        },
        [](PeerAccount) { return true; });
    try {
      AdmittedPeer admitted;
      admitted.pid = peer.pid;
      admitted.uid = kNoUid;  // a SID, not a number, names the account
      admitted.account = peer.sid;
      admitted.executable = peer.executable;
      CreateCSAgent(
          MakeCountedCommunicator(std::move(communicator), table_, id, std::move(slot), context_),
          std::move(admitted));
    } catch (const std::exception& e) {
      if (communicator) {
        table_->Detach(id);
        table_->Remove(id);
      }
      OSTREL_LOG(ERROR) << "Unable to create a CS agent for process " << peer.pid << ": "
                        << e.what();
    }
  }

  HANDLE CreateInstance(DWORD openMode) {
    return ::CreateNamedPipeW(pipeName_.c_str(), openMode, kPipeMode, maxInstances_, kBufferSize,
                              kBufferSize, 0, dacl_.Attributes());
  }

  // The next instance, or empty with its two ERROR lines.
  HANDLE BuildNextInstance() {
    HANDLE next = CreateInstance(kNextOpenMode);
    if (next == INVALID_HANDLE_VALUE || next == nullptr) {
      if (next == INVALID_HANDLE_VALUE) OSTREL_LOG(ERROR) << ::GetLastError();
      OSTREL_LOG(ERROR) << "Unable to establish pipe for CS connections";
      return nullptr;
    }
    return next;
  }

  HANDLE EstablishFirstCsPipe() {
    const std::string name =
        "\\\\.\\pipe\\" +
        (settings_.socketName.empty() ? PLATFORM::MakeGuid() : settings_.socketName);
    NameClaim claim;
    claim.probe = ProbePipe;
    claim.withdrawPlatformName = [] {};
    claim.removeStale = [](const std::string&) {};
    if (!ClaimStore(name, claim)) return INVALID_HANDLE_VALUE;
    pipeName_ = Wide(name);
    HANDLE first = CreateInstance(kFirstOpenMode);
    if (first == INVALID_HANDLE_VALUE) {
      OSTREL_LOG(ERROR) << ::GetLastError();
      return INVALID_HANDLE_VALUE;
    }
    OSTREL_LOG(INFO) << "Established CS Pipe: " << name;
    if (!PublishPipeName(name)) {
      ::CloseHandle(first);
      return INVALID_HANDLE_VALUE;
    }
    std::lock_guard<std::mutex> guard(nameMutex_);
    published_ = name;
    return first;
  }

  void WithdrawName() override {
    std::string name;
    {
      std::lock_guard<std::mutex> guard(nameMutex_);
      name = std::move(published_);
      published_.clear();
    }
    WithdrawPipeName(name);
  }

  const ServicerListenerSettings settings_;
  PGM::TrustedCertManager trust_;
  PGM::SuitableDacl dacl_;
  std::shared_ptr<ScopedHandle> closedEvent_;  // signalled once a connection closed
  std::shared_ptr<ConnectionTable> table_;
  ListenerAdmission admission_;  // MayAccept on the connection thread; the rest on any
  DWORD maxInstances_ = 100;
  std::wstring pipeName_;  // set before the connection thread starts
  std::mutex accountsMutex_;
  std::map<std::string, PeerAccount> accounts_;
  mutable std::mutex nameMutex_;
  std::string published_;
};

}  // namespace

namespace PLATFORM {

std::unique_ptr<CapabilityServicerManager> MakeCapabilityServicerManager() {
  return MakeCapabilityServicerManager(ServicerListenerSettings());
}

std::unique_ptr<CapabilityServicerManager> MakeCapabilityServicerManager(
    const ServicerListenerSettings& settings) {
  return std::make_unique<Win32CSM>(settings);
}

}  // namespace PLATFORM

}  // namespace Corvane::Ostrel
