// ChildProcess on Windows: CreateProcessW with its standard output and error
// on anonymous pipes, each drained by a thread of its own (anonymous pipes
// cannot be waited on), and the process handle for its end.
#include "tests/common/ChildProcess.h"

#include <windows.h>

#include <condition_variable>
#include <cwctype>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace ostrel_test {
namespace {

std::wstring Wide(const std::string& text) { return std::filesystem::u8path(text).wstring(); }

// `argument` quoted for the command line as the C runtime's parser splits
// it: backslashes double only before a quote.
std::wstring Quoted(const std::wstring& argument) {
  if (!argument.empty() && argument.find_first_of(L" \t\"") == std::wstring::npos) return argument;
  std::wstring quoted = L"\"";
  size_t backslashes = 0;
  for (wchar_t c : argument) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    quoted.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
    backslashes = 0;
    quoted += c;
  }
  quoted.append(backslashes * 2, L'\\');
  return quoted + L"\"";
}

std::wstring Upper(std::wstring text) {
  for (wchar_t& c : text) c = static_cast<wchar_t>(std::towupper(c));
  return text;
}

// This process's environment with `extra` ("NAME=value") added or replacing
// the variables of the same name (compared without case, as Windows does),
// as a block for CREATE_UNICODE_ENVIRONMENT.
std::wstring EnvironmentBlock(const std::vector<std::string>& extra) {
  std::vector<std::wstring> added;
  for (const std::string& entry : extra) added.push_back(Wide(entry));
  const auto nameOf = [](const std::wstring& entry) {
    // A leading '=' belongs to the name (the per-drive current folders).
    return Upper(entry.substr(0, entry.find(L'=', 1)));
  };
  std::wstring block;
  wchar_t* current = ::GetEnvironmentStringsW();
  for (const wchar_t* entry = current; entry != nullptr && *entry != L'\0';
       entry += wcslen(entry) + 1) {
    const std::wstring text = entry;
    bool replaced = false;
    for (const std::wstring& extraEntry : added) replaced |= nameOf(extraEntry) == nameOf(text);
    if (!replaced) block += text + L'\0';
  }
  if (current != nullptr) ::FreeEnvironmentStringsW(current);
  for (const std::wstring& entry : added) block += entry + L'\0';
  block += L'\0';
  return block;
}

}  // namespace

struct ChildProcess::State {
  HANDLE process = nullptr;
  int killedBy = 0;  // the number given to Kill, once it ended the process

  std::mutex mutex;
  std::condition_variable changed;
  std::string out;  // read but not yet handed out by ReadLine
  std::string err;
  bool outEnded = false;
  bool errEnded = false;
  std::thread outReader;
  std::thread errReader;

  // Reads `pipe` until its writers are gone, appending to *to. The C
  // runtime writes text output with "\r\n" line ends; they are handed on
  // as "\n", as on Linux.
  void Drain(HANDLE pipe, std::string* to, bool* ended) {
    char buffer[4096];
    DWORD got = 0;
    bool carriageReturn = false;  // the last chunk ended in '\r'
    while (::ReadFile(pipe, buffer, sizeof buffer, &got, nullptr) && got > 0) {
      std::string text;
      if (carriageReturn && buffer[0] != '\n') text += '\r';
      carriageReturn = buffer[got - 1] == '\r';
      for (DWORD i = 0; i + (carriageReturn ? 1 : 0) < got; ++i) {
        if (buffer[i] == '\r' && i + 1 < got && buffer[i + 1] == '\n') continue;
        text += buffer[i];
      }
      std::lock_guard<std::mutex> lock(mutex);
      to->append(text);
      changed.notify_all();
    }
    if (carriageReturn) {
      std::lock_guard<std::mutex> lock(mutex);
      to->push_back('\r');
    }
    ::CloseHandle(pipe);
    std::lock_guard<std::mutex> lock(mutex);
    *ended = true;
    changed.notify_all();
  }
};

ChildProcess::ChildProcess(const std::vector<std::string>& argv,
                           const std::vector<std::string>& env)
    : state_(std::make_unique<State>()) {
  SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
  HANDLE outRead = nullptr, outWrite = nullptr, errRead = nullptr, errWrite = nullptr;
  if (!::CreatePipe(&outRead, &outWrite, &inheritable, 0) ||
      !::CreatePipe(&errRead, &errWrite, &inheritable, 0)) {
    throw std::runtime_error("CreatePipe failed: " + std::to_string(::GetLastError()));
  }
  // Only the child's ends are inherited.
  ::SetHandleInformation(outRead, HANDLE_FLAG_INHERIT, 0);
  ::SetHandleInformation(errRead, HANDLE_FLAG_INHERIT, 0);

  std::wstring commandLine;
  for (const std::string& argument : argv) {
    if (!commandLine.empty()) commandLine += L' ';
    commandLine += Quoted(Wide(argument));
  }
  std::wstring environment = EnvironmentBlock(env);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = ::GetStdHandle(STD_INPUT_HANDLE);
  startup.hStdOutput = outWrite;
  startup.hStdError = errWrite;
  PROCESS_INFORMATION info{};
  const BOOL started =
      ::CreateProcessW(Wide(argv.at(0)).c_str(), commandLine.data(), nullptr, nullptr, TRUE,
                       CREATE_UNICODE_ENVIRONMENT, environment.data(), nullptr, &startup, &info);
  const DWORD error = ::GetLastError();
  ::CloseHandle(outWrite);
  ::CloseHandle(errWrite);
  if (!started) {
    ::CloseHandle(outRead);
    ::CloseHandle(errRead);
    throw std::runtime_error("CreateProcessW " + argv[0] + " failed: " + std::to_string(error));
  }
  ::CloseHandle(info.hThread);
  state_->process = info.hProcess;
  State* state = state_.get();
  state_->outReader =
      std::thread([state, outRead] { state->Drain(outRead, &state->out, &state->outEnded); });
  state_->errReader =
      std::thread([state, errRead] { state->Drain(errRead, &state->err, &state->errEnded); });
}

ChildProcess::~ChildProcess() {
  if (state_->process != nullptr) Wait(std::chrono::milliseconds(0));
}

bool ChildProcess::ReadLine(std::string* line, std::chrono::milliseconds timeout) {
  State& s = *state_;
  std::unique_lock<std::mutex> lock(s.mutex);
  const bool ready = s.changed.wait_for(
      lock, timeout, [&] { return s.out.find('\n') != std::string::npos || s.outEnded; });
  const auto newline = s.out.find('\n');
  if (!ready || newline == std::string::npos) return false;
  *line = s.out.substr(0, newline);
  s.out.erase(0, newline + 1);
  return true;
}

void ChildProcess::Kill(int signal) {
  State& s = *state_;
  if (s.process == nullptr) return;
  // Fails once the process has ended: then it was not this call that ended it.
  if (::TerminateProcess(s.process, 128 + static_cast<UINT>(signal))) s.killedBy = signal;
}

ProcessResult ChildProcess::Wait(std::chrono::milliseconds timeout) {
  State& s = *state_;
  ProcessResult result;
  if (s.process == nullptr) return result;
  const auto ms = timeout.count() < 0 ? 0 : timeout.count();
  const DWORD limit =
      ms >= static_cast<long long>(INFINITE) ? INFINITE - 1 : static_cast<DWORD>(ms);
  if (::WaitForSingleObject(s.process, limit) != WAIT_OBJECT_0) {
    result.timed_out = true;
    ::TerminateProcess(s.process, 128 + kKillSignal);
    ::WaitForSingleObject(s.process, INFINITE);
  }
  DWORD code = 0;
  ::GetExitCodeProcess(s.process, &code);
  ::CloseHandle(s.process);
  s.process = nullptr;
  // The pipes end with the process (its children here start none).
  s.outReader.join();
  s.errReader.join();
  result.exited = !result.timed_out && s.killedBy == 0;
  result.exit_code = result.exited ? static_cast<int>(code) : -1;
  result.signal = result.timed_out ? kKillSignal : s.killedBy;
  std::lock_guard<std::mutex> lock(s.mutex);
  result.out = std::move(s.out);
  result.err = std::move(s.err);
  return result;
}

ProcessResult RunProcess(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                         std::chrono::milliseconds timeout) {
  ChildProcess child(argv, env);
  return child.Wait(timeout);
}

}  // namespace ostrel_test
