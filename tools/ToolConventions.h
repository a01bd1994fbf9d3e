// What every operator tool (ostrel-codesign, ostrel-registry, ostrel-wsclient)
// does alike: `--version`, the exit codes, and how a usage error is told.
//
// Exit codes: 0 done; 1 the work failed (a message on standard error says
// what); 2 the command line is wrong (the message names what is wrong, and
// --help shows the usage).
#pragma once

#include <CLI/CLI.hpp>

#include <exception>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include <ostrel/CommonPlatform.h>

#ifndef OSTREL_VERSION
#error "OSTREL_VERSION comes from the project's CMake version"
#endif

namespace Corvane::Ostrel::Tools {

constexpr int kExitDone = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

// Adds --version, which prints "<tool> <project version>".
inline void AddVersionFlag(CLI::App& app, const std::string& tool) {
  app.set_version_flag("--version", tool + " " + OSTREL_VERSION);
}

namespace detail {

// The deepest chosen command that has subcommands but got none, and the
// first word given to it that is none of them.
inline bool FindUnknownSubcommand(const CLI::App& app, std::string* command, std::string* word,
                                  std::vector<std::string>* known) {
  for (const CLI::App* child : app.get_subcommands()) {
    if (FindUnknownSubcommand(*child, command, word, known)) return true;
  }
  const auto all = app.get_subcommands([](const CLI::App*) { return true; });
  if (all.empty() || !app.get_subcommands().empty()) return false;
  for (const std::string& extra : app.remaining()) {
    if (extra.empty() || extra.front() == '-') continue;
    *command = app.get_name();
    *word = extra;
    for (const CLI::App* sub : all) known->push_back(sub->get_name());
    return true;
  }
  return false;
}

}  // namespace detail

// Parses the command line, its arguments in UTF-8 on every platform
// (CommonPlatform.h). Returns nothing when the tool should go on;
// otherwise the exit code, its message already printed: kExitDone for
// --help and --version, kExitUsage for a command line that is wrong.
inline std::optional<int> ParseCommandLine(CLI::App& app, int argc, char** argv,
                                           const std::string& tool) {
  const std::vector<std::string> arguments =
      Corvane::Ostrel::Common::Platform::CommandLineArguments(argc, argv);
  std::vector<const char*> pointers;
  pointers.reserve(arguments.size());
  for (const std::string& argument : arguments) pointers.push_back(argument.c_str());
  try {
    app.parse(static_cast<int>(pointers.size()), pointers.data());
    return std::nullopt;
  } catch (const CLI::ParseError& e) {
    if (e.get_exit_code() == static_cast<int>(CLI::ExitCodes::Success)) {
      app.exit(e);
      return kExitDone;
    }
    std::string command, word;
    std::vector<std::string> known;
    const bool leftOver = dynamic_cast<const CLI::RequiredError*>(&e) != nullptr ||
                          dynamic_cast<const CLI::ExtrasError*>(&e) != nullptr;
    if (leftOver && detail::FindUnknownSubcommand(app, &command, &word, &known)) {
      std::cerr << tool << ": unknown subcommand \"" << word << "\"";
      if (command != app.get_name()) std::cerr << " of " << command;
      std::cerr << " (one of:";
      for (const std::string& name : known) std::cerr << " " << name;
      std::cerr << ")\nRun with --help for more information.\n";
      return kExitUsage;
    }
    std::cerr << tool << ": ";
    app.exit(e);
    return kExitUsage;
  }
}

// Runs a tool's work and returns its exit code. An exception that escapes
// the work (memory exhausted, a library's own error) ends the tool with
// kExitFailed and one line naming it, rather than an abort.
template <typename Work>
int RunGuarded(const std::string& tool, Work&& work) noexcept {
  try {
    return work();
  } catch (const std::exception& e) {
    std::cerr << tool << ": " << e.what() << "\n";
  } catch (...) {
    std::cerr << tool << ": unexpected error\n";
  }
  return kExitFailed;
}

}  // namespace Corvane::Ostrel::Tools
