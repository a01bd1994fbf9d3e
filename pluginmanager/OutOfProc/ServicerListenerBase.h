// ServicerListenerBase: the start and the stop that every platform's
// servicer listener goes through, around the three steps that differ from
// one transport to another.
//
// Initialize: make the first instance of the listener and publish its name
// (EstablishFirstInstance), make the event that wakes the connection thread
// to leave (MakeExitEvent), then start the manager's threads
// (CommonInitialize). A step that fails leaves nothing behind: the listener
// is finalized, which withdraws a name already published, and Initialize
// returns -1. An exception from CommonInitialize withdraws the name and
// passes through.
//
// Finalize: the manager's ordered stop, then the name withdrawn
// (WithdrawName, which must do nothing when nothing is published) and the
// first instance closed if the connection thread never took it. Both may be
// called again; the derived destructor calls Finalize, as the manager
// requires.
//
// Host thread only, as the manager's Initialize and Finalize.
#pragma once

#include <memory>
#include <zmq.hpp>

#include <ostrel/CapabilityServicerManager.h>
#include <ostrel/OstrelLog.h>
#include "pluginmanager/OutOfProc/ServicerConnections.h"

namespace Corvane::Ostrel {

// `Handle`: the transport's owning handle (a descriptor or a HANDLE), with
// Release, Get and a test for validity.
template <class Handle>
class ServicerListenerBase : public CapabilityServicerManager {
 public:
  int Initialize(std::shared_ptr<zmq::context_t> context) final {
    if (initialized_) return -1;
    firstInstance_ = EstablishFirstInstance();
    if (!firstInstance_) return NoFirstInstance();
    exitEvent_ = MakeExitEvent();
    if (!exitEvent_) return NoFirstInstance();
    context_ = context;
    int result = -1;
    try {
      result = CommonInitialize(std::move(context));
    } catch (...) {
      WithdrawName();
      throw;
    }
    if (result != 0) {
      Finalize();
      OSTREL_LOG_AS(kServicerListenerLogSource, ERROR) << "Failed CommonInitialize";
      return -1;
    }
    initialized_ = true;
    return 0;
  }

  void Finalize() final {
    CapabilityServicerManager::Finalize();
    WithdrawName();
    firstInstance_ = Handle();
    context_.reset();
    initialized_ = false;
  }

 protected:
  // The listener's first instance, bound and with its access list set, its
  // name published; an invalid handle, after the lines saying why, when it
  // cannot be made.
  virtual Handle EstablishFirstInstance() = 0;
  // The event RequestExit signals; an invalid handle, after a line with the
  // system's error, when it cannot be made.
  virtual Handle MakeExitEvent() = 0;
  // Withdraws the published name while it is still this listener's; does
  // nothing when none is published.
  virtual void WithdrawName() = 0;

  // Handed to the connection thread when it starts.
  Handle firstInstance_;
  // Made before the connection thread starts; signalled by RequestExit.
  Handle exitEvent_;
  // The dispatcher's context, for the answers to a vanished servicer's
  // requesters; set before the connection thread starts.
  std::shared_ptr<zmq::context_t> context_;

 private:
  int NoFirstInstance() {
    OSTREL_LOG_AS(kServicerListenerLogSource, ERROR) << "First Cs pipe is not valid";
    Finalize();
    return -1;
  }

  bool initialized_ = false;
};

}  // namespace Corvane::Ostrel
