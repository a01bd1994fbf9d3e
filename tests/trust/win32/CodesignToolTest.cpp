// ostrel-codesign on Windows, run as a process: it refuses to sign or
// unsign (PE files carry Authenticode signatures that other tools write),
// and verifies and edits trusted lists as on Linux.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/TempDir.h"
#include "tests/trust/win32/WinTrustFixture.h"

namespace {

using namespace wintrust_test;

// The initial exit code stays when the process can't be started or doesn't finish in time, so such
// a run matches neither the 0 nor the 1 that the tests expect.
struct ProcessResult {
  DWORD exitCode = 0xFFFFFFFF;
  std::string output;  // standard output and standard error, interleaved
};

// The program path is put in front, so args starts with the subcommand. Arguments are wrapped in
// quotes without escaping: they may contain spaces, but must not contain quotes or end in a
// backslash.
ProcessResult Tool(const std::vector<std::string>& args) {
  std::string command = "\"" + std::string(OSTREL_CODESIGN) + "\"";
  for (const std::string& arg : args) command += " \"" + arg + "\"";
  // Makes both pipe ends inheritable at first, since the child can use the write end only if it
  // inherits it.
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE read = nullptr, write = nullptr;
  ProcessResult result;
  if (!CreatePipe(&read, &write, &inherit, 0)) return result;
  // The read end is for the parent alone, so it is taken out of inheritance again before the child
  // starts.
  SetHandleInformation(read, HANDLE_FLAG_INHERIT, 0);
  STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  startup.hStdOutput = write;
  startup.hStdError = write;
  PROCESS_INFORMATION process{};
  // The command line parameter is a writable buffer, hence data() on a non-const string. With no
  // separate program name, the quoted path at its start selects the program. Handle inheritance
  // must be on for the redirected streams to work.
  const BOOL started = CreateProcessA(nullptr, command.data(), nullptr, nullptr, TRUE, 0, nullptr,
                                      nullptr, &startup, &process);
  // The parent's copy of the write end has to be closed before reading; otherwise the read loop
  // would never see the end of the pipe.
  CloseHandle(write);
  if (started) {
    char buffer[4096];
    DWORD n = 0;
    // The five arguments select the Windows function here; the tests below call the fixture's
    // helper of the same name with a path alone. Output is drained before the wait, so a full pipe
    // can't block the child.
    while (ReadFile(read, buffer, sizeof buffer, &n, nullptr) && n > 0)
      result.output.append(buffer, n);
    // The wait is limited to 60 seconds. The exit code is fetched only after the process has
    // ended, as a running one would report a placeholder value.
    if (WaitForSingleObject(process.hProcess, 60000) == WAIT_OBJECT_0) {
      GetExitCodeProcess(process.hProcess, &result.exitCode);
    }
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
  }
  CloseHandle(read);
  return result;
}

bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// Works on a copy of the unsigned fixture, so that a tool that did write in place would change
// only the temporary file.
TEST(CodesignToolTest, SigningAndUnsigningAreRefusedWithTheReason) {
  ostrel_test::TempDir dir;
  const std::string file = dir.File("plugin.dll");
  const std::string before = ReadFile(Fixture("unsigned.dll"));
  WriteFile(file, before);
  // Covers signing in place, signing into a new file, and removing a signature from a file that
  // has one. The last two name separate output paths, which are checked afterwards.
  const std::vector<std::vector<std::string>> commands = {
      {"sign", "--key", Pki("trusted.key"), "--cert", Pki("trusted.pem"), file},
      {"sign", "--key", Pki("trusted.key"), "--cert", Pki("trusted.pem"), file, "-o",
       dir.File("signed.dll")},
      {"unsign", Fixture("trusted.dll"), "-o", dir.File("unsigned.dll")},
  };
  for (const auto& command : commands) {
    SCOPED_TRACE(command.front());
    const ProcessResult run = Tool(command);
    EXPECT_EQ(run.exitCode, 1u) << run.output;
    EXPECT_TRUE(Contains(run.output, "carry an Authenticode signature embedded in the PE file"))
        << run.output;
  }
  // The refusal must come before any write: the input keeps its bytes, and neither output file
  // exists, which is what the invalid attributes mean.
  EXPECT_EQ(ReadFile(file), before);
  EXPECT_EQ(GetFileAttributesA(dir.File("signed.dll").c_str()), INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(GetFileAttributesA(dir.File("unsigned.dll").c_str()), INVALID_FILE_ATTRIBUTES);
}

TEST(CodesignToolTest, VerifiesAsThePluginManagerDoes) {
  const std::string list = Pki("trusted-list.json");
  struct Case {
    std::vector<std::string> args;
    DWORD exitCode;
    std::vector<std::string> lines;
  };
  // Exit code 0 needs both a trusted signature and, where a list is given, a matching entry:
  // unpinned.dll is trusted but not listed and gives 1. The last case repeats the file of the
  // first with a foreign root as anchor, so only the anchor explains the different result.
  const std::vector<Case> cases = {
      {{"verify", "--trusted-list", list, Fixture("trusted.dll")}, 0, {"trusted, pinned"}},
      {{"verify", "--trusted-list", list, Fixture("unpinned.dll")}, 1, {"trusted, NOT pinned"}},
      {{"verify", Fixture("noeku.dll")}, 1, {"result: 0x800B0110 wrong usage (", "NOT trusted"}},
      {{"verify", Fixture("unsigned.dll")},
       1,
       {"logged as: Error: The file is not signed or does not pass the integrity check."}},
      {{"verify", "--anchors", Pki("foreign-root.pem"), Fixture("trusted.dll")},
       1,
       {"anchors: " + Pki("foreign-root.pem"), "NOT trusted"}},
  };
  for (const Case& c : cases) {
    // The file to verify is the last argument in every case and serves as its label.
    SCOPED_TRACE(c.args.back());
    const ProcessResult run = Tool(c.args);
    EXPECT_EQ(run.exitCode, c.exitCode) << run.output;
    for (const std::string& line : c.lines) EXPECT_TRUE(Contains(run.output, line)) << run.output;
  }
}

TEST(CodesignToolTest, AListIsWrittenAndReplacedInPlace) {
  ostrel_test::TempDir dir;
  // The file doesn't exist yet, so the first edit creates it and the second meets an existing one.
  // Both name the same root.
  const std::string list = dir.File("list.json");
  // Each edit writes beside the list and renames over it, which must
  // replace the existing file here too.
  for (const char* signer : {"trusted.pem", "second.pem"}) {
    SCOPED_TRACE(signer);
    const ProcessResult add =
        Tool({"trustlist", "add", list, "--root", Pki("trusted-root.pem"), "--cert", Pki(signer)});
    EXPECT_EQ(add.exitCode, 0u) << add.output;
  }
  const ProcessResult show = Tool({"trustlist", "show", list});
  EXPECT_EQ(show.exitCode, 0u) << show.output;
  // Both signers must be listed, which shows that the second edit kept the first one's record
  // instead of starting a new list.
  EXPECT_TRUE(Contains(show.output, "Ostrel Trusted Signer")) << show.output;
  EXPECT_TRUE(Contains(show.output, "Ostrel Second Signer")) << show.output;
  // The record for this file's signer came with the second edit, so exit code 0 shows that the
  // replaced list is also usable for verification.
  const ProcessResult verify = Tool({"verify", "--trusted-list", list, Fixture("second.dll")});
  EXPECT_EQ(verify.exitCode, 0u) << verify.output;
}

}  // namespace
