// The host as a Windows service, through the real service control manager:
// the fixture program (ServiceFixture.cpp, the host's main() flow around a
// recording body) is installed, started, stopped and removed with its own
// --install-service and --remove-service, and the manager's view of it is
// read back. Each test uses a service name of its own.
#include <windows.h>

#include <shellapi.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "host/service/Processors.h"
#include "tests/support/TempDir.h"

namespace {

using namespace std::chrono_literals;
using Corvane::Ostrel::Host::AllowedProcessorCount;

std::wstring Widen(const std::string& text) { return std::filesystem::u8path(text).wstring(); }

std::string FixturePath() {
  return (std::filesystem::u8path(ostrel_test::SelfExecutable()).parent_path() /
          "host_service_fixture.exe")
      .u8string();
}

std::wstring Quote(const std::string& arg) { return L"\"" + Widen(arg) + L"\""; }

// One argument for a command line that CommandLineToArgvW and the C runtime
// split back into exactly `arg`: quoted, each quote escaped, the
// backslashes before a quote and at the end doubled.
std::wstring QuoteWhole(const std::string& arg) {
  std::wstring quoted = L"\"";
  size_t backslashes = 0;
  for (const wchar_t c : Widen(arg)) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    quoted.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
    backslashes = 0;
    quoted.push_back(c);
  }
  quoted.append(backslashes * 2, L'\\');
  return quoted + L"\"";
}

// How the system splits a command line.
std::vector<std::wstring> SplitCommandLine(const std::wstring& line) {
  std::vector<std::wstring> args;
  int count = 0;
  wchar_t** split = ::CommandLineToArgvW(line.c_str(), &count);
  if (split == nullptr) return args;
  for (int i = 0; i < count; ++i) args.emplace_back(split[i]);
  ::LocalFree(split);
  return args;
}

struct Outcome {
  DWORD exitCode = 0xFFFFFFFF;
  std::string output;  // standard output and error together
};

// Runs the fixture with `args`, its output in a file of `dir`.
Outcome RunFixture(const ostrel_test::TempDir& dir, const std::vector<std::string>& args) {
  Outcome outcome;
  const std::string outputPath = dir.File("output.txt");
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE output = ::CreateFileW(Widen(outputPath).c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit,
                                CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (output == INVALID_HANDLE_VALUE) return outcome;
  std::wstring command = Quote(FixturePath());
  for (const std::string& arg : args) command += L" " + QuoteWhole(arg);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = ::GetStdHandle(STD_INPUT_HANDLE);
  startup.hStdOutput = output;
  startup.hStdError = output;
  PROCESS_INFORMATION process{};
  if (::CreateProcessW(nullptr, command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                       &startup, &process)) {
    // Wine's StartServiceCtrlDispatcherW outside the manager gives up only
    // after its own wait for services.exe, which takes long on a busy machine.
    if (::WaitForSingleObject(process.hProcess, 150000) == WAIT_OBJECT_0) {
      ::GetExitCodeProcess(process.hProcess, &outcome.exitCode);
    } else {
      ::TerminateProcess(process.hProcess, 99);
    }
    ::CloseHandle(process.hThread);
    ::CloseHandle(process.hProcess);
  }
  ::CloseHandle(output);
  std::ifstream text(std::filesystem::u8path(outputPath));
  std::ostringstream all;
  all << text.rdbuf();
  outcome.output = all.str();
  return outcome;
}

std::vector<std::string> MarkerLines(const std::string& path) {
  std::vector<std::string> lines;
  std::ifstream file(std::filesystem::u8path(path));
  for (std::string line; std::getline(file, line);) lines.push_back(line);
  return lines;
}

class ScHandle {
 public:
  explicit ScHandle(SC_HANDLE handle = nullptr) : handle_(handle) {}
  ~ScHandle() {
    if (handle_ != nullptr) ::CloseServiceHandle(handle_);
  }
  ScHandle(const ScHandle&) = delete;
  ScHandle& operator=(const ScHandle&) = delete;
  SC_HANDLE Get() const { return handle_; }
  void Close() {
    if (handle_ != nullptr) ::CloseServiceHandle(handle_);
    handle_ = nullptr;
  }

 private:
  SC_HANDLE handle_;
};

class ServiceTest : public testing::Test {
 protected:
  void SetUp() override {
    name_ = "ostrel-test-" + std::to_string(::GetCurrentProcessId()) + "-" +
            testing::UnitTest::GetInstance()->current_test_info()->name();
    if (name_.size() > 200) name_.resize(200);
    marker_ = dir_.File("marker.txt");
    manager_ = ::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
    ASSERT_NE(manager_, nullptr) << ::GetLastError();
  }
  void TearDown() override {
    // Whatever a failed test left behind.
    if (SC_HANDLE service = Open(DELETE | SERVICE_STOP | SERVICE_QUERY_STATUS)) {
      SERVICE_STATUS status{};
      ::ControlService(service, SERVICE_CONTROL_STOP, &status);
      WaitFor(service, SERVICE_STOPPED, 10s);
      ::DeleteService(service);
      ::CloseServiceHandle(service);
    }
    if (manager_ != nullptr) ::CloseServiceHandle(manager_);
  }

  SC_HANDLE Open(DWORD access) { return ::OpenServiceW(manager_, Widen(name_).c_str(), access); }

  static SERVICE_STATUS WaitFor(SC_HANDLE service, DWORD state, std::chrono::seconds limit) {
    SERVICE_STATUS status{};
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (::QueryServiceStatus(service, &status) && status.dwCurrentState != state &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(50ms);
    }
    return status;
  }

  Outcome Install(std::vector<std::string> hostArgs) {
    std::vector<std::string> args = {"--install-service", "--service-name", name_};
    args.insert(args.end(), hostArgs.begin(), hostArgs.end());
    return RunFixture(dir_, args);
  }
  Outcome Remove() { return RunFixture(dir_, {"--remove-service", "--service-name", name_}); }

  ostrel_test::TempDir dir_;
  std::string name_;
  std::string marker_;
  SC_HANDLE manager_ = nullptr;
};

TEST_F(ServiceTest, InstalledStartedStoppedAsOnSigtermAndRemoved) {
  const Outcome installed = Install({"--marker", marker_});
  ASSERT_EQ(installed.exitCode, 0u) << installed.output;
  EXPECT_NE(installed.output.find("Installed the service " + name_), std::string::npos)
      << installed.output;

  ScHandle service(
      Open(SERVICE_QUERY_CONFIG | SERVICE_QUERY_STATUS | SERVICE_START | SERVICE_STOP));
  ASSERT_NE(service.Get(), nullptr) << ::GetLastError();
  // What it was registered as: its own process, LocalService, the program
  // with --service, its name and the host's options.
  std::vector<unsigned char> buffer(8192);
  DWORD needed = 0;
  auto* config = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buffer.data());
  ASSERT_TRUE(
      ::QueryServiceConfigW(service.Get(), config, static_cast<DWORD>(buffer.size()), &needed))
      << ::GetLastError();
  EXPECT_EQ(config->dwServiceType & SERVICE_WIN32_OWN_PROCESS,
            static_cast<DWORD>(SERVICE_WIN32_OWN_PROCESS));
  EXPECT_EQ(config->dwStartType, static_cast<DWORD>(SERVICE_AUTO_START));
  EXPECT_EQ(std::wstring(config->lpServiceStartName), L"NT AUTHORITY\\LocalService");
  const std::wstring binary = config->lpBinaryPathName;
  EXPECT_EQ(binary.find(Quote(FixturePath()) + L" --service --service-name " + Widen(name_)), 0u);
  EXPECT_NE(binary.find(L"--marker"), std::wstring::npos);
  // The servicer pipe's owner is the service's own SID.
  EXPECT_NE(binary.find(L"--servicer-host-account \"NT SERVICE\\" + Widen(name_) + L"\""),
            std::wstring::npos)
      << binary;

  ASSERT_TRUE(::StartServiceW(service.Get(), 0, nullptr)) << ::GetLastError();
  SERVICE_STATUS status = WaitFor(service.Get(), SERVICE_RUNNING, 60s);
  ASSERT_EQ(status.dwCurrentState, static_cast<DWORD>(SERVICE_RUNNING));
  EXPECT_EQ(status.dwControlsAccepted & (SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN),
            static_cast<DWORD>(SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN));
  // The body ran under the service manager and reported that it serves.
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (MarkerLines(marker_).size() < 2 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(MarkerLines(marker_), (std::vector<std::string>{"start service=1", "ready"}));

  ASSERT_TRUE(::ControlService(service.Get(), SERVICE_CONTROL_STOP, &status)) << ::GetLastError();
  status = WaitFor(service.Get(), SERVICE_STOPPED, 60s);
  ASSERT_EQ(status.dwCurrentState, static_cast<DWORD>(SERVICE_STOPPED));
  EXPECT_EQ(status.dwWin32ExitCode, static_cast<DWORD>(NO_ERROR));
  // The stop control became the host's SIGTERM, taken by its own wait.
  EXPECT_EQ(MarkerLines(marker_),
            (std::vector<std::string>{"start service=1", "ready", "stop 15"}));

  // A service marked for deletion goes once no handle to it is open.
  service.Close();
  const Outcome removed = Remove();
  EXPECT_EQ(removed.exitCode, 0u) << removed.output;
  ScHandle gone(Open(SERVICE_QUERY_STATUS));
  EXPECT_EQ(gone.Get(), nullptr);
}

// The service's command line is built from the install command's
// arguments: each must come back whole, however it is made, and add none.
TEST_F(ServiceTest, EveryHostArgumentReachesTheServiceWholeAndAddsNone) {
  const std::vector<std::string> hostile = {
      "Z:\\dir with blank\\",       // a backslash before the closing quote
      "x\" --http 0.0.0.0:80 \"y",  // quotes that would end the argument
      "a\\\"b",                     // a backslash before a quote
      "",                           // an empty argument stays one
      "tab\there and\\\\ two\\\\",  // tab, doubled backslashes inside and at the end
      "--plugin=Z:\\p q\\x.dll",
  };
  std::vector<std::string> given = {"--marker", marker_};
  given.insert(given.end(), hostile.begin(), hostile.end());
  const Outcome installed = Install(given);
  ASSERT_EQ(installed.exitCode, 0u) << installed.output;

  ScHandle service(Open(SERVICE_QUERY_CONFIG));
  ASSERT_NE(service.Get(), nullptr) << ::GetLastError();
  std::vector<unsigned char> buffer(16384);
  DWORD needed = 0;
  auto* config = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buffer.data());
  ASSERT_TRUE(
      ::QueryServiceConfigW(service.Get(), config, static_cast<DWORD>(buffer.size()), &needed))
      << ::GetLastError();
  std::vector<std::wstring> expected = {Widen(FixturePath()), L"--service", L"--service-name",
                                        Widen(name_)};
  for (const std::string& arg : given) expected.push_back(Widen(arg));
  expected.insert(expected.end(), {L"--servicer-host-account", L"NT SERVICE\\" + Widen(name_)});
  EXPECT_EQ(SplitCommandLine(config->lpBinaryPathName), expected) << installed.output;
}

TEST_F(ServiceTest, AHostThatFailsReportsItsExitCodeAsTheServicesOwn) {
  ASSERT_EQ(Install({"--marker", marker_, "--fail-start", "--exit-code", "3"}).exitCode, 0u);
  ScHandle service(Open(SERVICE_QUERY_STATUS | SERVICE_START));
  ASSERT_NE(service.Get(), nullptr);
  ASSERT_TRUE(::StartServiceW(service.Get(), 0, nullptr)) << ::GetLastError();
  const SERVICE_STATUS status = WaitFor(service.Get(), SERVICE_STOPPED, 60s);
  ASSERT_EQ(status.dwCurrentState, static_cast<DWORD>(SERVICE_STOPPED));
  EXPECT_EQ(status.dwWin32ExitCode, static_cast<DWORD>(ERROR_SERVICE_SPECIFIC_ERROR));
  EXPECT_EQ(status.dwServiceSpecificExitCode, 3u);
  EXPECT_EQ(MarkerLines(marker_), (std::vector<std::string>{"start service=1"}));
}

TEST_F(ServiceTest, RemovingARunningServiceStopsItFirst) {
  ASSERT_EQ(Install({"--marker", marker_}).exitCode, 0u);
  {
    ScHandle service(Open(SERVICE_QUERY_STATUS | SERVICE_START));
    ASSERT_TRUE(::StartServiceW(service.Get(), 0, nullptr)) << ::GetLastError();
    ASSERT_EQ(WaitFor(service.Get(), SERVICE_RUNNING, 60s).dwCurrentState,
              static_cast<DWORD>(SERVICE_RUNNING));
  }
  const Outcome removed = Remove();
  EXPECT_EQ(removed.exitCode, 0u) << removed.output;
  EXPECT_EQ(MarkerLines(marker_).back(), "stop 15");
  ScHandle gone(Open(SERVICE_QUERY_STATUS));
  EXPECT_EQ(gone.Get(), nullptr);
}

TEST_F(ServiceTest, InstallingTwiceAndRemovingWhatIsNotThereAreRefused) {
  ASSERT_EQ(Install({}).exitCode, 0u);
  const Outcome again = Install({});
  EXPECT_EQ(again.exitCode, 1u);
  EXPECT_NE(again.output.find("a service of that name exists already"), std::string::npos)
      << again.output;
  ASSERT_EQ(Remove().exitCode, 0u);
  const Outcome missing = Remove();
  EXPECT_EQ(missing.exitCode, 1u);
  EXPECT_NE(missing.output.find("no service of that name"), std::string::npos) << missing.output;
}

TEST_F(ServiceTest, ANamedAccountThatNeedsAPasswordGetsNoneFromTheCommandLine) {
  // Standard input is empty here: no password, so nothing is installed.
  const Outcome installed = RunFixture(
      dir_, {"--install-service", "--service-name", name_, "--service-account", ".\\someone"});
  EXPECT_EQ(installed.exitCode, 1u);
  EXPECT_NE(installed.output.find("no password"), std::string::npos) << installed.output;
  ScHandle none(Open(SERVICE_QUERY_STATUS));
  EXPECT_EQ(none.Get(), nullptr);
}

TEST_F(ServiceTest, ServiceModeOutsideTheServiceManagerIsAnError) {
  const Outcome outcome = RunFixture(dir_, {"--service", "--marker", marker_});
  EXPECT_EQ(outcome.exitCode, 1u);
  EXPECT_NE(outcome.output.find("the service control manager did not start this program"),
            std::string::npos)
      << outcome.output;
  EXPECT_TRUE(MarkerLines(marker_).empty());
}

TEST(HostPlatformTest, TheProcessorCountFollowsTheProcessAffinity) {
  DWORD_PTR process = 0, system = 0;
  ASSERT_TRUE(::GetProcessAffinityMask(::GetCurrentProcess(), &process, &system));
  EXPECT_EQ(AllowedProcessorCount(), static_cast<unsigned>(__builtin_popcountll(process)));
  if (__builtin_popcountll(process) < 2) GTEST_SKIP() << "one processor: nothing to narrow";
  const DWORD_PTR lowest = process & (~process + 1);
  ASSERT_TRUE(::SetProcessAffinityMask(::GetCurrentProcess(), lowest)) << ::GetLastError();
  const unsigned narrowed = AllowedProcessorCount();
  ::SetProcessAffinityMask(::GetCurrentProcess(), process);
  EXPECT_EQ(narrowed, 1u);
}

}  // namespace
