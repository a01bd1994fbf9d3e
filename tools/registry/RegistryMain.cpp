// ostrel-registry: reads and changes the settings store that the host, the
// out-of-process servicers and this tool share (docs/settings-store.md).
//
// Exit status (ToolConventions.h): 0 done; 1 failed: the store failed (its
// ERROR line is on stderr), the thing asked for does not exist, or an
// account cannot be registered (each with its message); 2 bad usage.
#include <glog/logging.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cstdint>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include <ostrel/DevKeyReader.h>
#include <ostrel/RatManager.h>
#include <ostrel/StoreText.h>
#include "tools/ToolConventions.h"
#include "tools/registry/ServicerAccount.h"

namespace {

using Corvane::Ostrel::Common::DevKeyReader;
using Corvane::Ostrel::Common::EndpointUsage;
using Corvane::Ostrel::Common::NarrowBytes;
using Corvane::Ostrel::Common::RatManager;
using Corvane::Ostrel::Common::WidenBytes;

using Corvane::Ostrel::Tools::kExitDone;
using Corvane::Ostrel::Tools::kExitUsage;
constexpr int kExitStoreFailed = Corvane::Ostrel::Tools::kExitFailed;
constexpr int kExitNotFound = Corvane::Ostrel::Tools::kExitFailed;
constexpr char kTool[] = "ostrel-registry";

constexpr char kDisableAnalytics[] = "disable-analytics";
constexpr char kDisableSamUpdate[] = "disable-sam-update";

// `absent`: what is said when the store has no such entry.
int FromStatus(int status, const std::string& absent = "nothing to change") {
  switch (status) {
    case DevKeyReader::kStatusDone:
      return kExitDone;
    case DevKeyReader::kStatusNotFound:
    case DevKeyReader::kStatusNotTracked:
      std::cerr << kTool << ": " << absent << "\n";
      return kExitNotFound;
    default:
      return kExitStoreFailed;  // the store's ERROR line is on stderr
  }
}

int ParseSwitchValue(const std::string& text, bool* value) {
  static const std::pair<const char*, bool> kWords[] = {
      {"true", true}, {"on", true}, {"1", true}, {"false", false}, {"off", false}, {"0", false}};
  for (const auto& [word, meaning] : kWords) {
    if (text == word) {
      *value = meaning;
      return kExitDone;
    }
  }
  std::cerr << "ostrel-registry: a switch value is true/on/1 or false/off/0, not \"" << text
            << "\"\n";
  return kExitUsage;
}

int GetSwitch(const std::string& name) {
  bool value = false;
  const bool ok = name == kDisableAnalytics ? DevKeyReader::ReadDisableAnalytics(&value)
                                            : DevKeyReader::ReadDisableSamUpdate(&value);
  if (!ok) return kExitStoreFailed;
  std::cout << (value ? "true" : "false") << "\n";
  return kExitDone;
}

int SetSwitch(const std::string& name, const std::string& text) {
  bool value = false;
  if (int rc = ParseSwitchValue(text, &value); rc != kExitDone) return rc;
  return FromStatus(name == kDisableAnalytics ? DevKeyReader::SetDisableAnalytics(value)
                                              : DevKeyReader::SetDisableSamUpdate(value));
}

// Why `pattern` cannot be granted, or "" when it can: a '*' stands only as
// the last part of "PREFIX/*".
std::string NamePatternError(const std::string& pattern) {
  const std::size_t star = pattern.find('*');
  if (pattern.empty()) return "a name pattern is empty";
  if (star == std::string::npos) return "";
  if (star + 1 == pattern.size() && star >= 2 && pattern[star - 1] == '/') return "";
  return "'" + pattern + "': '*' may stand only at the end, as PREFIX/*";
}

// Each account on a line, followed by the names granted to it, if any.
int ListServicers() {
  std::vector<std::wstring> accounts;
  if (!DevKeyReader::ReadPluginSids(&accounts)) return kExitStoreFailed;
  for (const auto& account : accounts) {
    std::vector<std::string> patterns;
    if (!DevKeyReader::ReadServicerNames({account}, &patterns)) return kExitStoreFailed;
    std::cout << NarrowBytes(account);
    if (!patterns.empty()) {
      std::cout << "  names:";
      for (const auto& pattern : patterns) std::cout << " " << pattern;
    }
    std::cout << "\n";
  }
  return kExitDone;
}

// Registers a servicer account after checking it as the listener will
// (ServicerAccount.h); `patterns` are granted to it (added to what it has).
int AddServicer(const std::string& account, const std::vector<std::string>& patterns) {
  std::string entry;
  if (int rc = Corvane::Ostrel::Tools::CheckServicerToAdd(account, &entry); rc != kExitDone) {
    return rc;
  }
  const std::wstring wide = WidenBytes(entry);
  if (!patterns.empty()) {
    const int granted = DevKeyReader::GrantServicerNames(wide, patterns);
    if (granted != DevKeyReader::kStatusDone) return FromStatus(granted);
  }
  return FromStatus(DevKeyReader::AddPluginSid(wide));
}

// Grants `patterns` to an account that exists.
int GrantServicer(const std::string& account, const std::vector<std::string>& patterns) {
  std::string entry;
  if (int rc = Corvane::Ostrel::Tools::CheckServicerToGrant(account, &entry); rc != kExitDone) {
    return rc;
  }
  return FromStatus(DevKeyReader::GrantServicerNames(WidenBytes(entry), patterns));
}

// Columns a name takes on a terminal: one per character, counting UTF-8
// lead bytes (wide East Asian characters are not measured).
std::size_t DisplayWidth(const std::string& text) {
  return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char c) {
    return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  }));
}

struct EndpointRow {
  std::string name;
  EndpointUsage usage;
};

int ShowEndpoints(bool as_json) {
  std::vector<std::wstring> names;
  if (!DevKeyReader::ReadTrackedEndpoints(&names)) return kExitStoreFailed;
  std::vector<EndpointRow> rows;
  for (const auto& name : names) {
    EndpointUsage usage;
    const int status = DevKeyReader::GetEndpointUsage(name, &usage);
    if (status == DevKeyReader::kStatusNotTracked) continue;  // removed meanwhile
    if (status != DevKeyReader::kStatusDone) return kExitStoreFailed;
    rows.push_back({NarrowBytes(name), usage});
  }
  if (as_json) {
    nlohmann::json out = nlohmann::json::array();
    for (const auto& row : rows) {
      out.push_back({{"name", row.name}, {"today", row.usage.today}, {"total", row.usage.total}});
    }
    // Names that are no UTF-8 are shown with U+FFFD in place of the bad bytes.
    std::cout << out.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
    return kExitDone;
  }
  std::size_t width = 4;  // "NAME"
  for (const auto& row : rows) width = std::max(width, DisplayWidth(row.name));
  auto pad = [](const std::string& text, std::size_t to) {
    const std::size_t used = DisplayWidth(text);
    return text + std::string(to > used ? to - used : 0, ' ');
  };
  std::cout << pad("NAME", width) << "  " << pad("TODAY", 12) << "  TOTAL\n";
  for (const auto& row : rows) {
    std::cout << pad(row.name, width) << "  " << pad(std::to_string(row.usage.today), 12) << "  "
              << row.usage.total << "\n";
  }
  return kExitDone;
}

int ShowPipe() {
  std::wstring name;
  const int status = DevKeyReader::GetOutOfProcNamedPipeName(&name);
  if (status == DevKeyReader::kStatusDone) {
    std::cout << NarrowBytes(name) << "\n";
  }
  return FromStatus(status, "no servicer socket path is published");
}

int CountRevoked() {
  auto rats = RatManager::GetInstance();
  std::uint64_t count = 0;
  if (!rats || !rats->RevokedCount(&count)) return kExitStoreFailed;
  std::cout << count << "\n";
  return kExitDone;
}

}  // namespace

static int ToolMain(int argc, char** argv) {
  FLAGS_logtostderr = true;
  FLAGS_minloglevel = google::GLOG_WARNING;
  google::InitGoogleLogging(argv[0]);

  CLI::App app{"Shows and changes the Ostrel settings store."};
  Corvane::Ostrel::Tools::AddVersionFlag(app, kTool);
  app.require_subcommand(1);
  std::string registry;
  app.add_option("--registry", registry,
                 "database path (default: $OSTREL_REGISTRY, else " +
                     DevKeyReader::DefaultDatabasePath() + ")")
      // An empty path would silently select the default database.
      ->check(CLI::Validator(
          [](std::string& path) { return path.empty() ? std::string("the path is empty") : ""; },
          "PATH"));
  int rc = kExitDone;
  const std::vector<std::string> switch_names = {kDisableAnalytics, kDisableSamUpdate};

  std::string switch_name;
  auto* get = app.add_subcommand("get", "print a switch (true or false)");
  get->add_option("switch", switch_name)->required()->check(CLI::IsMember(switch_names));
  get->callback([&] { rc = GetSwitch(switch_name); });

  std::string switch_value;
  auto* set = app.add_subcommand("set", "set a switch");
  set->add_option("switch", switch_name)->required()->check(CLI::IsMember(switch_names));
  set->add_option("value", switch_value, "true/on/1 or false/off/0")->required();
  set->callback([&] { rc = SetSwitch(switch_name, switch_value); });

  std::string name;
  auto* servicers = app.add_subcommand("servicers", "servicer accounts allowed on the socket");
  servicers->require_subcommand(1);
  servicers->add_subcommand("list", "accounts in registration order, with their names")
      ->callback([&] { rc = ListServicers(); });
  auto* servicer_add = servicers->add_subcommand("add", "append an account");
  servicer_add->add_option("account", name)->required();
  std::vector<std::string> granted;
  servicer_add
      ->add_option("--names", granted,
                   "a name the account may register: exact, or PREFIX/* for the prefix and "
                   "every name below it (repeatable; default: none)")
      ->check(CLI::Validator([](std::string& pattern) { return NamePatternError(pattern); },
                             "PATTERN"));
  servicer_add->callback([&] { rc = AddServicer(name, granted); });
  // Names for an account without adding it to the socket's access list:
  // for the host's own account, whose servicers the listener admits
  // anyway, and for changing what a registered account may register.
  auto* servicer_grant =
      servicers->add_subcommand("grant", "grant an account names it may register");
  servicer_grant->add_option("account", name)->required();
  std::vector<std::string> grantOnly;
  servicer_grant
      ->add_option("--names", grantOnly,
                   "a name the account may register: exact, or PREFIX/* for the prefix and "
                   "every name below it (repeatable)")
      ->required()
      ->check(CLI::Validator([](std::string& pattern) { return NamePatternError(pattern); },
                             "PATTERN"));
  servicer_grant->callback([&] { rc = GrantServicer(name, grantOnly); });
  auto* servicer_remove = servicers->add_subcommand("remove", "remove every entry of an account");
  servicer_remove->add_option("account", name)->required();
  servicer_remove->callback([&] {
    rc = FromStatus(DevKeyReader::RemovePluginSid(WidenBytes(name)),
                    "no servicer account " + name + " is registered");
  });

  bool as_json = false;
  auto* endpoints =
      app.add_subcommand("endpoints", "tracked endpoints with today's and total uses");
  endpoints->require_subcommand(0, 1);
  endpoints->add_flag("--json", as_json, "print JSON instead of a table");
  auto* endpoint_add = endpoints->add_subcommand("add", "start tracking an endpoint");
  endpoint_add->add_option("name", name)->required();
  endpoint_add->callback(
      [&] { rc = FromStatus(DevKeyReader::AddTrackedEndpoint(WidenBytes(name))); });
  auto* endpoint_remove = endpoints->add_subcommand("remove", "stop tracking, drop the counts");
  endpoint_remove->add_option("name", name)->required();
  endpoint_remove->callback([&] {
    rc = FromStatus(DevKeyReader::RemoveTrackedEndpoint(WidenBytes(name)),
                    "the endpoint " + name + " is not tracked");
  });
  endpoints->final_callback([&] {
    if (endpoints->get_subcommands().empty()) rc = ShowEndpoints(as_json);
  });

  auto* pipe = app.add_subcommand("pipe", "the published servicer socket path");
  pipe->require_subcommand(0, 1);
  auto* pipe_set = pipe->add_subcommand("set", "publish a path");
  pipe_set->add_option("path", name)->required();
  pipe_set->callback(
      [&] { rc = FromStatus(DevKeyReader::SetOutOfProcNamedPipeName(WidenBytes(name))); });
  pipe->add_subcommand("clear", "remove the published path")->callback([&] {
    rc = DevKeyReader::DeleteOutOfProcNamedPipeKey() ? kExitDone : kExitStoreFailed;
  });
  pipe->final_callback([&] {
    if (pipe->get_subcommands().empty()) rc = ShowPipe();
  });

  bool count = false;
  auto* revoked = app.add_subcommand("revoked", "revoked resource access tokens");
  revoked->add_flag("--count", count, "print how many tokens are revoked")->required();
  revoked->callback([&] { rc = CountRevoked(); });

  // The path must be in place before any subcommand's callback runs.
  app.parse_complete_callback([&] {
    if (!registry.empty()) DevKeyReader::SetDatabasePath(registry);
  });
  if (auto exit = Corvane::Ostrel::Tools::ParseCommandLine(app, argc, argv, kTool)) return *exit;
  return rc;
}

int main(int argc, char** argv) {
  return Corvane::Ostrel::Tools::RunGuarded(kTool, [&] { return ToolMain(argc, argv); });
}
