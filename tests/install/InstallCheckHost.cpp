// Loads a signed native plugin through the installed plugin manager, runs its
// servicers and unloads it. Exit status 0 when every step did what it should.
//
//   install_check_host <plugin file> <trusted-list JSON file>
//
// The sample plugin's servicer binds "inproc://sample-native" while it is
// initialized; the host proves that by failing to bind the address itself.
#include <glog/logging.h>
#include <zmq.hpp>

#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <string>

#include <ostrel/PluginManager.h>
#include <ostrel/TrustedCertManager.h>

namespace {

bool AddressInUse(zmq::context_t& context) {
  zmq::socket_t probe(context, zmq::socket_type::pull);
  probe.set(zmq::sockopt::linger, 0);
  try {
    probe.bind("inproc://sample-native");
    return false;
  } catch (const zmq::error_t&) {
    return true;
  }
}

int Fail(const std::string& what) {
  std::cerr << "install check failed: " << what << "\n";
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  google::InitGoogleLogging(argv[0]);
  FLAGS_logtostderr = true;
  if (argc != 3) return Fail("usage: install_check_host <plugin> <trusted-list.json>");

  std::ifstream listFile(argv[2], std::ios::binary);
  const std::string list{std::istreambuf_iterator<char>(listFile), {}};
  if (list.empty()) return Fail(std::string("cannot read ") + argv[2]);
  const std::string narrow = argv[1];
  const std::wstring plugin(narrow.begin(), narrow.end());

  Corvane::Ostrel::PGM::TrustedCertManager certManager(list);
  auto context = std::make_shared<zmq::context_t>();
  {
    Corvane::Ostrel::PGM::PluginManager manager(certManager.GetTrustedCerts());
    if (!manager.IsLoadable(plugin)) return Fail("the plugin is not loadable");
    manager.LoadSinglePlugin(plugin);

    auto* registry = manager.GetCapabilityManager();
    if (registry->InitializeCapabilityServicers(context) != 0) return Fail("initialize");
    if (!AddressInUse(*context)) return Fail("the plugin's servicer is not running");
    if (registry->FinalizeCapabilityServicers() != 0) return Fail("finalize");
    if (AddressInUse(*context)) return Fail("the servicer still runs after finalize");
    manager.UnloadPlugins();
  }
  std::cout << "install check passed: " << narrow << " loaded, servicers initialized and "
            << "finalized, plugin unloaded\n";
  return 0;
}
