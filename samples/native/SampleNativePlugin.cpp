// A small native plugin: the three exports a plugin library provides, and one
// capability servicer that it places in the host's registry.
//
// The servicer holds a PULL socket bound to "inproc://sample-native" on the
// host's context from Initialize to Finalize, so a host can see it running.
// The servicer is keyed by the address of the name the manager passes, which
// identifies this plugin object for both registration calls.
#include <zmq.hpp>

#include <memory>
#include <string>

#include <ostrel/ICapabilityService.h>
#include <ostrel/IPlugin.h>
#include <ostrel/IPluginManager.h>

#define SAMPLE_PLUGIN_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

using Corvane::Ostrel::Capabilities::ICapabilityService;
using Corvane::Ostrel::PGM::IPluginManager;
using Corvane::Ostrel::PGM::kPluginInterfaceVersion;

constexpr char kAddress[] = "inproc://sample-native";

class SampleServicer : public ICapabilityService {
 public:
  int Initialize(const std::shared_ptr<zmq::context_t>& context) override {
    if (!context) return -1;
    try {
      socket_ = std::make_unique<zmq::socket_t>(*context, zmq::socket_type::pull);
      socket_->set(zmq::sockopt::linger, 0);
      socket_->bind(kAddress);
      return 0;
    } catch (const zmq::error_t&) {
      socket_.reset();
      return -1;
    }
  }
  int Finalize() override {
    if (!socket_) return 0;
    // Unbinding frees the address at once; a closed socket frees it only
    // when the context's reaper gets to it.
    int result = 0;
    try {
      socket_->unbind(kAddress);
    } catch (const zmq::error_t&) {
      result = -1;
    }
    socket_.reset();
    return result;
  }
  unsigned int GetInterfaceVersion(unsigned int) override { return kPluginInterfaceVersion; }

 private:
  std::unique_ptr<zmq::socket_t> socket_;
};

}  // namespace

SAMPLE_PLUGIN_EXPORT unsigned int GetPluginInterfaceVersion(unsigned int) {
  return kPluginInterfaceVersion;
}

SAMPLE_PLUGIN_EXPORT void RegisterPlugin(const std::string& name, IPluginManager* manager) {
  manager->GetCapabilityManager()->AddCapabilityServicer(&name, std::make_unique<SampleServicer>());
}

SAMPLE_PLUGIN_EXPORT void UnregisterPlugin(const std::string& name, IPluginManager* manager) {
  manager->GetCapabilityManager()->RemoveCapabilityServicer(&name);
}
