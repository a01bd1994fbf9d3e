// The service options are taken out of argv before the host's own parser
// sees it, so that an installed service's command line is the host's options
// as given, with --service in front.
#include <cstring>

#include "host/service/ServiceManager.h"

namespace Corvane::Ostrel::Host {
namespace {

// The --service-name error text repeats this number; change both together.
constexpr size_t kMaxServiceName = 256;

// Compares against ASCII ranges rather than calling isalnum, so the locale has no influence;
// spaces, slashes and bytes above 127 are refused.
bool ValidServiceName(const std::string& name) {
  if (name.empty() || name.size() > kMaxServiceName) return false;
  for (const char c : name) {
    const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                         (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.';
    if (!allowed) return false;
  }
  return true;
}

// "--option" or "--option=value": true when `arg` is `option`, with the
// value after '=' in *inlineValue (and *hasInline set).
bool Matches(const char* arg, const char* option, bool* hasInline, std::string* inlineValue) {
  const size_t length = std::strlen(option);
  if (std::strncmp(arg, option, length) != 0) return false;
  if (arg[length] == '\0') {
    *hasInline = false;
    return true;
  }
  // A longer option that merely begins the same is not a match: "--service-names" has 's' at index
  // 14, where '=' or the end is required, and so goes to the host.
  if (arg[length] != '=') return false;
  *hasInline = true;
  *inlineValue = arg + length + 1;
  return true;
}

}  // namespace

ServiceArguments TakeServiceArguments(int argc, char** argv) {
  ServiceArguments result;
  ServiceRequest& request = result.request;
  if (argc > 0) result.remaining.push_back(argv[0]);
  // The name has a default and the account may be given empty, so the values alone cannot tell
  // whether the option was present.
  bool haveName = false;
  bool haveAccount = false;
  // Giving the same command twice is an error too. The first error is kept; the command is
  // overwritten regardless, which does no harm because RunHostProgram stops on an error before
  // reading it.
  auto setCommand = [&](ServiceRequest::Command command, const char* option) {
    if (request.command != ServiceRequest::Command::kNone && result.error.empty()) {
      result.error = std::string(option) +
                     ": only one of --service, --install-service and --remove-service may be given";
    }
    request.command = command;
  };
  for (int i = 1; i < argc; ++i) {
    const char* arg = argv[i];
    bool hasInline = false;
    std::string value;
    if (std::strcmp(arg, "--") == 0) {
      // Everything after it is the host's.
      for (; i < argc; ++i) {
        // The loop starts at the "--" itself, so the host's parser gets it as well. With
        // "--service -- --service-name x" the host receives "--", "--service-name" and "x", and
        // the service keeps its default name.
        result.remaining.push_back(argv[i]);
        request.hostArguments.emplace_back(argv[i]);
      }
      break;
    }
    if (std::strcmp(arg, "--service") == 0) {
      setCommand(ServiceRequest::Command::kRun, arg);
    } else if (std::strcmp(arg, "--install-service") == 0) {
      setCommand(ServiceRequest::Command::kInstall, arg);
    } else if (std::strcmp(arg, "--remove-service") == 0) {
      setCommand(ServiceRequest::Command::kRemove, arg);
    } else if (Matches(arg, "--service-name", &hasInline, &value) ||
               Matches(arg, "--service-account", &hasInline, &value)) {
      const bool isName = std::strncmp(arg, "--service-name", 14) == 0;
      const char* option = isName ? "--service-name" : "--service-account";
      if (!hasInline) {
        if (i + 1 >= argc) {
          if (result.error.empty()) result.error = std::string(option) + " needs a value";
          continue;
        }
        // Advancing i keeps the value from being passed on as a host argument. An inline value,
        // even the empty one of "--service-name=", leaves the next argument alone.
        value = argv[++i];
      }
      if (isName) {
        haveName = true;
        request.name = value;
      } else {
        haveAccount = true;
        request.account = value;
      }
    } else {
      result.remaining.push_back(argv[i]);
      request.hostArguments.emplace_back(arg);
    }
  }
  // Errors from the loop come first; the checks below judge the combination, which is only
  // meaningful once every argument was read, since the options may come in any order.
  if (!result.error.empty()) return result;
  if (haveName && !ValidServiceName(request.name)) {
    result.error = "--service-name: 1 to 256 letters, digits, '-', '_' or '.' are allowed";
  } else if (haveName && request.command == ServiceRequest::Command::kNone) {
    result.error = "--service-name needs --service, --install-service or --remove-service";
  } else if (haveAccount && request.command != ServiceRequest::Command::kInstall) {
    result.error = "--service-account needs --install-service";
  } else if (haveAccount && request.account.empty()) {
    // An empty account in the request stands for the default one, so an explicitly empty value is
    // refused rather than silently taken as that.
    result.error = "--service-account: the account name is empty";
  } else if (request.command == ServiceRequest::Command::kRemove &&
             !request.hostArguments.empty()) {
    result.error = "--remove-service takes no host options";
  }
  return result;
}

int RunHostProgram(int argc, char** argv, const HostProgram& host, std::ostream& out,
                   std::ostream& err) {
  ServiceArguments arguments = TakeServiceArguments(argc, argv);
  if (!arguments.error.empty()) {
    err << "ostrel-host: " << arguments.error << "\n";
    return 2;
  }
  std::vector<char*>& remaining = arguments.remaining;
  // Counted before the null is appended: for "ostrel-host --service x" remaining holds the program
  // name and "x", count is 2 and remaining[2] becomes the null.
  const int count = static_cast<int>(remaining.size());
  remaining.push_back(nullptr);  // argv[argc] is null, as main() is given it
  switch (arguments.request.command) {
    case ServiceRequest::Command::kInstall:
      return InstallService(arguments.request, out, err);
    case ServiceRequest::Command::kRemove:
      return RemoveService(arguments.request, out, err);
    case ServiceRequest::Command::kRun:
      // The lambda refers to count, remaining and host in this frame, so it may run only until
      // RunAsService returns.
      return RunAsService(
          arguments.request, [&] { return host(count, remaining.data(), true); }, err);
    case ServiceRequest::Command::kNone:
      break;
  }
  return host(count, remaining.data(), false);
}

}  // namespace Corvane::Ostrel::Host
