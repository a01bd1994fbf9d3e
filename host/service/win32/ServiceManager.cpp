// The host as a Windows service (own process). The service control manager
// starts `ostrel-host.exe --service`; main() hands the host to
// StartServiceCtrlDispatcherW, which calls ServiceMain on a thread of its
// own and returns once the service has reported that it stopped. The
// host runs on that thread exactly as it runs as a console program; the
// control handler only reports "stop pending" and queues SIGTERM, which
// the host's wait takes as it takes a console's close.
#include <windows.h>

#include <chrono>
#include <csignal>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

#include "host/service/ServiceManager.h"
#include "host/service/win32/ServiceStatus.h"

namespace Corvane::Ostrel::Host {
namespace {

// What the start may take before the host reports that it runs (the
// plugins are checked and loaded meanwhile), and what a stop may take.
constexpr DWORD kStartWaitHintMs = 30000;
constexpr DWORD kStopWaitHintMs = 30000;
// How long --remove-service waits for a running service to stop.
constexpr auto kRemoveStopWait = std::chrono::seconds(60);
// Longest password read for --service-account, in characters.
constexpr size_t kMaxPasswordChars = 256;

struct ServiceState {
  std::mutex mutex;
  SERVICE_STATUS_HANDLE handle = nullptr;  // guarded by mutex; null: no service
  SERVICE_STATUS status{};                 // guarded by mutex
  // Set by RunAsService before the dispatcher starts, read by ServiceMain.
  std::wstring name;
  const std::function<int()>* host = nullptr;
  int exitCode = 1;
};

// Never destroyed: the dispatcher's threads may report while the process
// ends.
ServiceState& State() {
  static auto* state = new ServiceState;
  return *state;
}

std::wstring Widen(const std::string& text) {
  if (text.empty()) return std::wstring();
  const int size =
      ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  if (size <= 0) return std::wstring();
  std::wstring wide(static_cast<size_t>(size), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), size);
  return wide;
}

std::string Narrow(const std::wstring& wide) {
  if (wide.empty()) return std::string();
  const int size = ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()),
                                         nullptr, 0, nullptr, nullptr);
  if (size <= 0) return std::string();
  std::string text(static_cast<size_t>(size), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), text.data(), size,
                        nullptr, nullptr);
  return text;
}

std::string ErrorText(DWORD error) {
  wchar_t* message = nullptr;
  const DWORD length = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, error, 0, reinterpret_cast<wchar_t*>(&message), 0, nullptr);
  std::wstring text = length > 0 && message != nullptr ? std::wstring(message, length) : L"";
  ::LocalFree(message);
  while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r' || text.back() == L'.')) {
    text.pop_back();
  }
  return "error " + std::to_string(error) + (text.empty() ? "" : " (" + Narrow(text) + ")");
}

// One argument as CommandLineToArgvW and the C runtime read it back:
// quoted when it holds a blank or a quote or is empty, with the
// backslashes before a quote, and those at the end, doubled.
std::wstring QuoteArgument(const std::wstring& arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) return arg;
  std::wstring quoted = L"\"";
  size_t backslashes = 0;
  for (const wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    if (c == L'"') {
      quoted.append(backslashes * 2 + 1, L'\\');
    } else {
      quoted.append(backslashes, L'\\');
    }
    backslashes = 0;
    quoted.push_back(c);
  }
  quoted.append(backslashes * 2, L'\\');
  quoted.push_back(L'"');
  return quoted;
}

class ServiceHandle {
 public:
  explicit ServiceHandle(SC_HANDLE handle) : handle_(handle) {}
  ~ServiceHandle() {
    if (handle_ != nullptr) ::CloseServiceHandle(handle_);
  }
  ServiceHandle(const ServiceHandle&) = delete;
  ServiceHandle& operator=(const ServiceHandle&) = delete;
  SC_HANDLE Get() const { return handle_; }
  explicit operator bool() const { return handle_ != nullptr; }

 private:
  SC_HANDLE handle_;
};

DWORD WINAPI OnServiceControl(DWORD control, DWORD, void*, void*) {
  switch (control) {
    case SERVICE_CONTROL_STOP:
    case SERVICE_CONTROL_SHUTDOWN:
      ReportServiceStatus(SERVICE_STOP_PENDING, kStopWaitHintMs);
      QueueStopRequest(SIGTERM);
      return NO_ERROR;
    case SERVICE_CONTROL_INTERROGATE:
      return NO_ERROR;
    default:
      return ERROR_CALL_NOT_IMPLEMENTED;
  }
}

void WINAPI ServiceMain(DWORD, wchar_t**) {
  ServiceState& state = State();
  const SERVICE_STATUS_HANDLE handle =
      ::RegisterServiceCtrlHandlerExW(state.name.c_str(), &OnServiceControl, nullptr);
  if (handle == nullptr) {
    // Nothing can be reported without it; the dispatcher returns and the
    // process exits with the failure.
    state.exitCode = 1;
    return;
  }
  {
    std::lock_guard<std::mutex> lock(state.mutex);
    state.handle = handle;
    state.status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  }
  ReportServiceStatus(SERVICE_START_PENDING, kStartWaitHintMs);
  int code = 1;
  try {
    code = (*state.host)();
  } catch (const std::exception& error) {
    std::cerr << "ostrel-host: " << error.what() << "\n";
  }
  state.exitCode = code;
  ReportServiceStatus(SERVICE_STOPPED, 0, code);
}

// Names the service control manager's built-in accounts take no password,
// and neither do virtual accounts (NT SERVICE\...) and managed service
// accounts (a name ending in '$').
bool NeedsPassword(const std::string& account) {
  std::string upper;
  for (const char c : account) upper.push_back(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
  if (upper.rfind("NT AUTHORITY\\", 0) == 0 || upper.rfind("NT SERVICE\\", 0) == 0) return false;
  if (upper == "LOCALSYSTEM" || upper == ".\\LOCALSYSTEM") return false;
  return upper.empty() || upper.back() != '$';
}

// The account's password: the first line of standard input, without echo
// when that is a console. Never taken from the command line, where every
// user's process list shows it.
bool ReadPassword(std::wstring* password, std::ostream& err) {
  const HANDLE input = ::GetStdHandle(STD_INPUT_HANDLE);
  DWORD mode = 0;
  const bool console = input != nullptr && ::GetConsoleMode(input, &mode);
  if (console) {
    err << "Password of the service account: " << std::flush;
    ::SetConsoleMode(input, mode & ~static_cast<DWORD>(ENABLE_ECHO_INPUT));
  }
  std::string line;
  bool ended = false;
  for (int c; (c = std::cin.get()) != EOF;) {
    if (c == '\n') {
      ended = true;
      break;
    }
    if (line.size() >= kMaxPasswordChars * 4) break;
    line.push_back(static_cast<char>(c));
  }
  if (console) {
    ::SetConsoleMode(input, mode);
    err << "\n";
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
  *password = Widen(line);
  ::SecureZeroMemory(line.data(), line.size());
  if (password->empty() || password->size() > kMaxPasswordChars || (!ended && !std::cin.eof())) {
    err << "ostrel-host: no password (1 to " << kMaxPasswordChars
        << " characters, one line on standard input) for the service account\n";
    return false;
  }
  return true;
}

std::string DefaultExecutable() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length =
        ::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (length == 0) return std::string();
    if (length < path.size()) {
      path.resize(length);
      return Narrow(path);
    }
    if (path.size() >= 32768) return std::string();
    path.resize(path.size() * 2);
  }
}

}  // namespace

void ReportServiceStatus(DWORD state, DWORD waitHint, int exitCode) {
  ServiceState& service = State();
  std::lock_guard<std::mutex> lock(service.mutex);
  if (service.handle == nullptr) return;
  SERVICE_STATUS& status = service.status;
  // Once stopping, the service stays so: a late "running" (a host that
  // becomes ready while a stop is pending) changes nothing.
  if (status.dwCurrentState == SERVICE_STOPPED) return;
  if (status.dwCurrentState == SERVICE_STOP_PENDING && state == SERVICE_RUNNING) return;
  const bool pending = state == SERVICE_START_PENDING || state == SERVICE_STOP_PENDING ||
                       state == SERVICE_CONTINUE_PENDING || state == SERVICE_PAUSE_PENDING;
  status.dwCheckPoint =
      pending ? (status.dwCurrentState == state ? status.dwCheckPoint + 1 : 1) : 0;
  status.dwCurrentState = state;
  status.dwWaitHint = pending ? waitHint : 0;
  // Controls are taken while running only; a stop asked for during the
  // start waits until the host can take it.
  status.dwControlsAccepted =
      state == SERVICE_RUNNING ? SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN : 0;
  status.dwWin32ExitCode = NO_ERROR;
  status.dwServiceSpecificExitCode = 0;
  if (state == SERVICE_STOPPED && exitCode != 0) {
    status.dwWin32ExitCode = ERROR_SERVICE_SPECIFIC_ERROR;
    status.dwServiceSpecificExitCode = static_cast<DWORD>(exitCode);
  }
  (void)::SetServiceStatus(service.handle, &status);
}

bool ServiceLogsToStderr() { return false; }

int RunAsService(const ServiceRequest& request, const std::function<int()>& host,
                 std::ostream& err) {
  ServiceState& state = State();
  state.name = Widen(request.name);
  state.host = &host;
  SERVICE_TABLE_ENTRYW table[] = {{state.name.data(), &ServiceMain}, {nullptr, nullptr}};
  if (!::StartServiceCtrlDispatcherW(table)) {
    const DWORD error = ::GetLastError();
    err << "ostrel-host: --service: "
        << (error == ERROR_FAILED_SERVICE_CONTROLLER_CONNECT
                ? std::string("the service control manager did not start this program; without "
                              "--service it runs as a console program")
                : ErrorText(error))
        << "\n";
    return 1;
  }
  return state.exitCode;
}

int InstallService(const ServiceRequest& request, std::ostream& out, std::ostream& err) {
  const std::string executable =
      request.executable.empty() ? DefaultExecutable() : request.executable;
  if (executable.empty()) {
    err << "ostrel-host: cannot read the path of this program: " << ErrorText(::GetLastError())
        << "\n";
    return 1;
  }
  // The program's path is quoted whatever it holds: unquoted, a path with
  // a blank would let the manager start a program named by its first part.
  std::wstring command = L"\"" + Widen(executable) + L"\" --service";
  if (request.name != kDefaultServiceName) {
    command += L" --service-name " + QuoteArgument(Widen(request.name));
  }
  bool ownerGiven = false;
  for (const std::string& arg : request.hostArguments) {
    command += L" " + QuoteArgument(Widen(arg));
    ownerGiven = ownerGiven || arg == "--servicer-host-account" ||
                 arg.rfind("--servicer-host-account=", 0) == 0;
  }
  // The servicer pipe belongs to the service's own SID unless told
  // otherwise: the account it runs as (LocalService, say) is shared with
  // other services, its service SID is its alone.
  if (!ownerGiven) {
    command += L" --servicer-host-account " + QuoteArgument(L"NT SERVICE\\" + Widen(request.name));
  }

  const std::string account =
      request.account.empty() ? std::string("NT AUTHORITY\\LocalService") : request.account;
  std::wstring password;
  if (NeedsPassword(account) && !ReadPassword(&password, err)) return 1;

  ServiceHandle manager(
      ::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT | SC_MANAGER_CREATE_SERVICE));
  if (!manager) {
    err << "ostrel-host: cannot open the service control manager: " << ErrorText(::GetLastError())
        << "\n";
    ::SecureZeroMemory(password.data(), password.size() * sizeof(wchar_t));
    return 1;
  }
  const std::wstring name = Widen(request.name);
  const std::wstring display =
      request.name == kDefaultServiceName ? L"Ostrel host" : L"Ostrel host (" + name + L")";
  const std::wstring wideAccount = Widen(account);
  ServiceHandle service(::CreateServiceW(
      manager.Get(), name.c_str(), display.c_str(), SERVICE_CHANGE_CONFIG | SERVICE_QUERY_STATUS,
      SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START, SERVICE_ERROR_NORMAL, command.c_str(), nullptr,
      nullptr, nullptr, wideAccount.c_str(), password.empty() ? nullptr : password.c_str()));
  const DWORD created = ::GetLastError();
  ::SecureZeroMemory(password.data(), password.size() * sizeof(wchar_t));
  if (!service) {
    err << "ostrel-host: cannot install the service " << request.name << ": "
        << (created == ERROR_SERVICE_EXISTS ? std::string("a service of that name exists already")
                                            : ErrorText(created))
        << "\n";
    return 1;
  }
  std::wstring description =
      L"Loads the capability plugins, admits the out-of-process servicers and serves them over "
      L"the HTTP gateway on the loopback interface.";
  SERVICE_DESCRIPTIONW about{description.data()};
  (void)::ChangeServiceConfig2W(service.Get(), SERVICE_CONFIG_DESCRIPTION, &about);
  // The service's own SID (NT SERVICE\<name>) in its token: the account
  // the servicer pipe's access list and the store's folder name for the
  // host, whatever account it runs as.
  SERVICE_SID_INFO sid{SERVICE_SID_TYPE_UNRESTRICTED};
  if (!::ChangeServiceConfig2W(service.Get(), SERVICE_CONFIG_SERVICE_SID_INFO, &sid)) {
    err << "ostrel-host: warning: the service's own SID could not be enabled: "
        << ErrorText(::GetLastError()) << "\n";
  }
  out << "Installed the service " << request.name << " (runs as " << account
      << ", starts with the system): " << Narrow(command) << "\n";
  return 0;
}

int RemoveService(const ServiceRequest& request, std::ostream& out, std::ostream& err) {
  ServiceHandle manager(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
  if (!manager) {
    err << "ostrel-host: cannot open the service control manager: " << ErrorText(::GetLastError())
        << "\n";
    return 1;
  }
  ServiceHandle service(::OpenServiceW(manager.Get(), Widen(request.name).c_str(),
                                       DELETE | SERVICE_STOP | SERVICE_QUERY_STATUS));
  if (!service) {
    const DWORD error = ::GetLastError();
    err << "ostrel-host: cannot remove the service " << request.name << ": "
        << (error == ERROR_SERVICE_DOES_NOT_EXIST ? std::string("no service of that name")
                                                  : ErrorText(error))
        << "\n";
    return 1;
  }
  SERVICE_STATUS status{};
  if (::QueryServiceStatus(service.Get(), &status) && status.dwCurrentState != SERVICE_STOPPED) {
    if (status.dwCurrentState != SERVICE_STOP_PENDING &&
        !::ControlService(service.Get(), SERVICE_CONTROL_STOP, &status)) {
      const DWORD error = ::GetLastError();
      if (error != ERROR_SERVICE_NOT_ACTIVE) {
        err << "ostrel-host: cannot stop the service " << request.name << ": " << ErrorText(error)
            << "\n";
        return 1;
      }
    }
    const auto deadline = std::chrono::steady_clock::now() + kRemoveStopWait;
    while (::QueryServiceStatus(service.Get(), &status) &&
           status.dwCurrentState != SERVICE_STOPPED) {
      if (std::chrono::steady_clock::now() >= deadline) {
        err << "ostrel-host: the service " << request.name << " did not stop within "
            << kRemoveStopWait.count() << " s; it is not removed\n";
        return 1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  if (!::DeleteService(service.Get())) {
    err << "ostrel-host: cannot remove the service " << request.name << ": "
        << ErrorText(::GetLastError()) << "\n";
    return 1;
  }
  out << "Removed the service " << request.name << "\n";
  return 0;
}

}  // namespace Corvane::Ostrel::Host
