// What every operator tool does alike: --version, exit codes 0 done,
// 1 failed, 2 usage, and a message with every non-zero exit.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/common/ChildProcess.h"
#include "tests/support/TempDir.h"

namespace ostrel_test {
namespace {

// One run of a tool and what it must give. exitCode decides which text is looked at: on 0, `out`
// must equal the whole output; otherwise `err` need only occur somewhere in the messages. The
// field that is not looked at stays empty.
struct ToolCase {
  std::vector<std::string> argv;
  int exitCode;
  std::string out;  // expected whole standard output, when exit is 0
  std::string err;  // expected on standard error, when exit is non-zero
};

// A loopback port nothing listens on while `fd` stays open: a connect to it
// is refused at once.
int RefusingPort(int* fd) {
  *fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  // The initialiser leaves the port at zero, so bind takes a free one of the system's choice. The
  // socket is bound but never put to listen, which is what makes a connect fail.
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  if (*fd < 0 || ::bind(*fd, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
      ::getsockname(*fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    // Not a valid port, so the caller's check for a port above 0 stops the test.
    return -1;
  }
  return ntohs(address.sin_port);
}

TEST(ToolConventionsTest, EveryToolHasTheSameVersionExitCodesAndMessages) {
  TempDir dir;
  int fd = -1;
  // fd stays open until all cases have run: once it is closed, another process could get the port
  // and listen on it.
  const int port = RefusingPort(&fd);
  ASSERT_GT(port, 0);
  const std::string registry = OSTREL_REGISTRY_CLI, codesign = OSTREL_CODESIGN_CLI,
                    wsclient = OSTREL_WSCLIENT_CLI;
  const std::string db = dir.File("registry.db");
  // Nothing in the test creates this path; the cases below count on it being absent.
  const std::string missing = dir.File("missing");
  // Standard output is compared whole, so the line end belongs to the expected text: the tool's
  // name, a space, the version and one newline.
  const std::string version = std::string(" ") + OSTREL_VERSION + "\n";
  // clang-format off
  const std::vector<ToolCase> cases = {
      {{registry, "--version"}, 0, "ostrel-registry" + version, ""},
      {{codesign, "--version"}, 0, "ostrel-codesign" + version, ""},
      {{wsclient, "--version"}, 0, "ostrel-wsclient" + version, ""},
      {{registry}, 2, "", "ostrel-registry: A subcommand is required"},
      {{codesign}, 2, "", "ostrel-codesign: A subcommand is required"},
      {{wsclient}, 2, "", "ostrel-wsclient: url is required"},
      {{registry, "frob"}, 2, "", "ostrel-registry: unknown subcommand \"frob\" (one of: get set servicers endpoints pipe revoked)"},
      {{registry, "servicers", "frob"}, 2, "", "unknown subcommand \"frob\" of servicers (one of: list add grant remove)"},
      {{codesign, "frob"}, 2, "", "ostrel-codesign: unknown subcommand \"frob\" (one of: sign unsign verify trustlist)"},
      {{codesign, "trustlist", "frob"}, 2, "", "unknown subcommand \"frob\" of trustlist (one of: add remove show)"},
      {{codesign, "sign", "--bogus"}, 2, "", "ostrel-codesign: "},
      {{wsclient, "http://127.0.0.1:1/"}, 2, "", "ostrel-wsclient: expected ws://ADDRESS:PORT/PATH, got http://127.0.0.1:1/"},
      {{registry, "--registry", missing + "/deeper/registry.db", "get", "disable-analytics"}, 1, "",
       "cannot create the directory " + missing + "/deeper"},
      {{registry, "--registry", db, "servicers", "remove", "nobody-registered"}, 1, "",
       "ostrel-registry: no servicer account nobody-registered is registered"},
      {{registry, "--registry", db, "pipe"}, 1, "", "ostrel-registry: no servicer socket path is published"},
      {{codesign, "unsign", missing}, 1, "", "ostrel-codesign: " + missing + ": "},
      {{codesign, "trustlist", "show", missing}, 1, "", "ostrel-codesign: cannot read the trusted list " + missing},
      {{wsclient, "ws://127.0.0.1:" + std::to_string(port) + "/x"}, 1, "", "ostrel-wsclient: "},
  };
  // clang-format on
  for (const ToolCase& c : cases) {
    std::string line;
    for (const std::string& arg : c.argv) line += arg + " ";
    SCOPED_TRACE(line);
    const ProcessResult result = RunProcess(c.argv);
    // A child that did not exit by itself has no exit code to compare, so the test ends here.
    ASSERT_TRUE(result.exited);
    EXPECT_EQ(result.exit_code, c.exitCode) << result.err;
    if (c.exitCode == 0) {
      EXPECT_EQ(result.out, c.out);
    } else {
      // A part is enough, so a case may give just the start, such as "ostrel-codesign: ", and
      // leave the rest of the message open.
      EXPECT_NE(result.err.find(c.err), std::string::npos) << result.err;
    }
  }
  ::close(fd);
}

}  // namespace
}  // namespace ostrel_test
