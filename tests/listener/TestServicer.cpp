// A small out-of-process servicer for the listener tests, speaking the
// socket protocol with blocking calls. Signed, unsigned and foreign-signed
// copies of it are the peers whose executables the listener checks.
//
//   --socket PATH      connect there (default: the path published in the
//                      settings store, OSTREL_REGISTRY)
//   --fd N             use the already connected descriptor N instead
//   --capability NAME  register NAME after connecting (repeatable)
//   --connections N    open N connections, print "connected N", then hold
//                      them until killed
//   --exec PROGRAM     once connected, run PROGRAM --fd N (the connection
//                      survives the exec) with the remaining options
//   --as-uid UID       connect as UID, keeping only the right to pass file
//                      permissions, so the socket's ACL cannot stop it
//   --plain            with --as-uid: keep no right at all
//   --hang             answer no request: print "request" and wait
// Lines on standard output: "pid P" first, then "connected N", "registered NAME", "request",
// "running". Requests are answered 200 with the body "oop " + URI + " " +
// request body. Exits 0 when the host closes the connection, also when a
// send finds it closed.
#include <fcntl.h>
#include <grp.h>
#include <linux/capability.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <ostrel/CmfFrame.h>
#include <ostrel/CmfMessages.h>
#include <ostrel/CmfStream.h>
#include <ostrel/DevKeyReader.h>
#include <ostrel/StoreText.h>
#include "tests/support/FramedSocket.h"

namespace Cmf = Corvane::Ostrel::Cmf;

namespace {

void Say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "test servicer: %s: %s\n", what.c_str(), std::strerror(errno));
  std::exit(3);
}

bool SendFrame(int fd, const void* frame, size_t size) {
  return ostrel_test::WriteFrame(fd, frame, size);
}

// Keeps CAP_DAC_OVERRIDE across the change of uid, so only the listener's
// own check of the peer's account can refuse it.
void BecomeUid(uid_t uid, bool plain) {
  if (::prctl(PR_SET_KEEPCAPS, 1, 0, 0, 0) != 0) Fail("prctl");
  if (::setgroups(0, nullptr) != 0 || ::setresgid(uid, uid, uid) != 0 ||
      ::setresuid(uid, uid, uid) != 0)
    Fail("setresuid");
  if (plain) return;  // the change of uid cleared the effective set
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2] = {};
  data[0].effective = data[0].permitted = 1u << CAP_DAC_OVERRIDE;
  if (::syscall(SYS_capset, &header, data) != 0) Fail("capset");
}

int Connect(const std::string& path) {
  // No CLOEXEC: --exec hands the connection on.
  ostrel_test::ScopedDescriptor fd = ostrel_test::ConnectUnix(path, 0);
  if (!fd) Fail("connect " + path);
  return fd.Release();
}

void Serve(int fd, const std::vector<std::string>& capabilities, bool hang) {
  for (const std::string& name : capabilities) {
    zmq::message_t registration =
        Cmf::MakeEndpointRegistration(name, "dispatcher", true, "servicer", 1);
    // A refused peer may find its connection closed already: that ends it
    // like the host's close does.
    if (!SendFrame(fd, registration.data(), registration.size())) return;
  }
  ostrel_test::FrameInput input;
  for (;;) {
    const std::vector<uint8_t>* frame = input.Next(fd);
    if (input.Error() != nullptr) Fail(input.Error());
    if (frame == nullptr) return;  // the host closed the connection (or reset it)
    const uint8_t* data = frame->data();
    const size_t size = frame->size();
    switch (Cmf::ReadType(data, size)) {
      case Cmf::MessageType::CmfVersion:
        // The same version: answer with the agent's own message.
        if (!SendFrame(fd, data, size)) return;
        break;
      case Cmf::MessageType::RegistrationReply:
        if (Cmf::ReadRegistrationStatus(data, size) == Cmf::kRegistrationStatusRegistered)
          Say("registered " + Cmf::ReadDestination(data, size));
        break;
      case Cmf::MessageType::HttpRequest: {
        if (hang) {
          Say("request");
          for (;;) ::pause();
        }
        const size_t bodyAt = Cmf::RequestBodyOffset(data, size);
        const std::string body(reinterpret_cast<const char*>(data) + bodyAt,
                               Cmf::ReadRequestBodyLength(data, size));
        zmq::message_t answer =
            Cmf::MakeHttpResponse(Cmf::ReadDestination(data, size), Cmf::ReadSource(data, size),
                                  Cmf::ReadRequestId(data, size), 200, "",
                                  "oop " + Cmf::ReadRequestUri(data, size) + " " + body);
        if (!SendFrame(fd, answer.data(), answer.size())) return;
        break;
      }
      default:
        break;
    }
  }
}

}  // namespace

// A test program: an escaping exception is a failure it should show.
// NOLINTNEXTLINE(bugprone-exception-escape)
int main(int argc, char** argv) {
  std::string socketPath, execProgram;
  std::vector<std::string> capabilities, passOn;
  int fd = -1;
  long connections = 0;
  long asUid = -1;
  bool hang = false, plain = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool hasValue = i + 1 < argc;
    if (arg == "--socket" && hasValue) {
      socketPath = argv[++i];
    } else if (arg == "--fd" && hasValue) {
      fd = std::atoi(argv[++i]);
    } else if (arg == "--capability" && hasValue) {
      capabilities.push_back(argv[++i]);
      passOn.insert(passOn.end(), {"--capability", capabilities.back()});
    } else if (arg == "--connections" && hasValue) {
      connections = std::atol(argv[++i]);
    } else if (arg == "--exec" && hasValue) {
      execProgram = argv[++i];
    } else if (arg == "--as-uid" && hasValue) {
      asUid = std::atol(argv[++i]);
    } else if (arg == "--plain") {
      plain = true;
    } else if (arg == "--hang") {
      hang = true;
      passOn.push_back(arg);
    } else {
      std::fprintf(stderr, "test servicer: unknown argument %s\n", arg.c_str());
      return 2;
    }
  }
  Say("pid " + std::to_string(::getpid()));
  if (fd < 0 && socketPath.empty()) {
    std::wstring published;
    if (Corvane::Ostrel::Common::DevKeyReader::GetOutOfProcNamedPipeName(&published) !=
        Corvane::Ostrel::Common::DevKeyReader::kStatusDone)
      Fail("no published socket path");
    socketPath = Corvane::Ostrel::Common::NarrowBytes(published);
  }
  if (asUid >= 0) BecomeUid(static_cast<uid_t>(asUid), plain);

  if (connections > 0) {
    std::vector<int> held;
    for (long i = 0; i < connections; ++i) held.push_back(Connect(socketPath));
    Say("connected " + std::to_string(connections));
    for (;;) ::pause();  // held until the test ends this process
  }
  if (fd < 0) {
    fd = Connect(socketPath);
    Say("connected 1");
  }
  if (!execProgram.empty()) {
    std::vector<std::string> args = {execProgram, "--fd", std::to_string(fd)};
    args.insert(args.end(), passOn.begin(), passOn.end());
    std::vector<char*> pointers;
    pointers.reserve(args.size());
    for (std::string& a : args) pointers.push_back(a.data());
    pointers.push_back(nullptr);
    ::execv(execProgram.c_str(), pointers.data());
    Fail("exec " + execProgram);
  }
  Say("running");
  Serve(fd, capabilities, hang);
  return 0;
}
