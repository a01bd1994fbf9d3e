// ostrel-wsclient: opens one WebSocket session with a gateway, sends each
// message given and prints the answer to each, then closes the session.
// Exit status (ToolConventions.h): 0 every message was answered, 1 the
// session failed, 2 bad usage.
//
//   ostrel-wsclient [--subprotocol wamp.2.json] [--binary] [-H 'Name: value']
//                   ws://127.0.0.1:PORT/capability/path MESSAGE...
#include <CLI/CLI.hpp>

#include <chrono>
#include <iostream>
#include <regex>
#include <string>
#include <vector>

#include "tools/ToolConventions.h"
#include "tools/wsclient/WebSocketClient.h"

static int ToolMain(int argc, char** argv) {
  std::string url;
  std::string subprotocol = "wamp.2.json";
  std::vector<std::string> headers;
  std::vector<std::string> messages;
  bool binary = false;
  double timeoutSeconds = 5.0;

  CLI::App app{"ostrel-wsclient: one WebSocket session with an ostrel-host gateway"};
  Corvane::Ostrel::Tools::AddVersionFlag(app, "ostrel-wsclient");
  app.add_option("url", url, "ws://ADDRESS:PORT/PATH (a numeric address)")->required();
  // The messages are taken as they stand: a WAMP message such as
  // [1,"realm1",{}] would otherwise be read as a list of three.
  app.allow_extras();
  app.footer("Every further argument is a message to send, each answered before the next.");
  app.add_option("--subprotocol", subprotocol, "subprotocols to offer")->capture_default_str();
  app.add_flag("--binary", binary, "send binary messages");
  app.add_option("-H,--header", headers, "an extra upgrade header, 'Name: value'");
  app.add_option("--timeout", timeoutSeconds, "seconds each step may take")
      ->capture_default_str()
      ->check(CLI::Range(0.001, 3600.0));
  if (auto exit = Corvane::Ostrel::Tools::ParseCommandLine(app, argc, argv, "ostrel-wsclient")) {
    return *exit;
  }
  messages = app.remaining();

  static const std::regex kUrl(R"(ws://(\[[0-9a-fA-F:.]+\]|[0-9.]+):([0-9]{1,5})(/.*)?)");
  std::smatch match;
  if (!std::regex_match(url, match, kUrl)) {
    std::cerr << "ostrel-wsclient: expected ws://ADDRESS:PORT/PATH, got " << url << "\n";
    return 2;
  }
  std::string address = match[1];
  if (address.front() == '[') address = address.substr(1, address.size() - 2);
  const int port = std::stoi(match[2]);
  const std::string target = match[3].length() > 0 ? std::string(match[3]) : "/";
  const auto timeout = std::chrono::milliseconds(static_cast<long long>(timeoutSeconds * 1000));

  Corvane::Ostrel::Tools::WebSocketClient client;
  if (!client.Connect(address, port, target, subprotocol, headers, timeout)) {
    std::cerr << "ostrel-wsclient: " << client.Error();
    if (client.HttpStatus() != 0) std::cerr << " (HTTP " << client.HttpStatus() << ")";
    std::cerr << "\n";
    return 1;
  }
  std::cout << "open " << url << " (subprotocol " << client.Subprotocol() << ")" << std::endl;
  for (const std::string& message : messages) {
    std::cout << "> " << message << std::endl;
    std::string answer;
    if (!client.Send(message, binary, timeout) || !client.Read(&answer, nullptr, timeout)) {
      std::cerr << "ostrel-wsclient: " << client.Error() << "\n";
      return 1;
    }
    std::cout << "< " << answer << std::endl;
  }
  if (!client.Close(timeout)) {
    std::cerr << "ostrel-wsclient: " << client.Error() << "\n";
    return 1;
  }
  std::cout << "closed" << std::endl;
  return 0;
}

int main(int argc, char** argv) {
  return Corvane::Ostrel::Tools::RunGuarded("ostrel-wsclient",
                                            [&] { return ToolMain(argc, argv); });
}
