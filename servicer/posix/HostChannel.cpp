// The host's socket on Linux: the path given, else the one published in the
// runtime folder's file, else the one in the settings store; the socket
// file, and then the process listening on it, must belong to the host's uid
// (HostLocator.h says which uid that is).
#include "servicer/HostChannel.h"

#include <ostrel/DevKeyReader.h>
#include <ostrel/SocketCommunicator.h>
#include <ostrel/StoreText.h>
#include "servicer/posix/HostConnect.h"
#include "servicer/posix/HostLocator.h"

namespace Corvane::Ostrel::Servicer::Detail {

namespace {

// The path a host published in the settings store.
Verdict ReadStoredPath(std::string* path, std::string* reason) {
  std::wstring published;
  const int status = Common::DevKeyReader::GetOutOfProcNamedPipeName(&published);
  if (status == Common::DevKeyReader::kStatusDone && !published.empty()) {
    *path = Common::NarrowBytes(published);
    return Verdict::kDone;
  }
  *reason = status == Common::DevKeyReader::kStatusFailed
                ? "the settings store " + Common::DevKeyReader::DatabasePath() + " cannot be read"
                : "no servicer socket is published in " + Common::DevKeyReader::DatabasePath();
  return Verdict::kUnavailable;
}

// The socket path (the one given, else the one published) and the uid the
// host must run as, with the socket file checked against it.
Verdict ResolveTarget(const ChannelOptions& options, HostTarget* target, std::string* reason) {
  const bool haveAccount = !options.hostAccount.empty();
  uid_t accountUid = static_cast<uid_t>(-1);
  if (haveAccount && !ResolveAccount(options.hostAccount, &accountUid, reason)) {
    return Verdict::kRefused;
  }
  bool adoptSocketOwner = false;
  if (!options.socketPath.empty()) {
    target->socketPath = options.socketPath;
    target->hostUid = accountUid;
    adoptSocketOwner = !haveAccount;
  } else {
    const std::string file = options.runtimeDirectory + "/" + kPublishedPathFileName;
    const Verdict published = ReadPublishedPath(file, haveAccount, accountUid, &target->socketPath,
                                                &target->hostUid, reason);
    if (published == Verdict::kRefused) return published;
    if (published == Verdict::kUnavailable) {
      const Verdict stored = ReadStoredPath(&target->socketPath, reason);
      if (stored != Verdict::kDone) return stored;
      target->hostUid = accountUid;
      if (!haveAccount &&
          !FolderOwner(Common::DevKeyReader::DatabasePath(), &target->hostUid, reason)) {
        return Verdict::kRefused;
      }
    }
  }
  return CheckSocketFile(target->socketPath, adoptSocketOwner, &target->hostUid, reason);
}

}  // namespace

const char* DefaultRuntimeDirectory() { return kDefaultRuntimeDirectory; }

Verdict OpenHostChannel(const ChannelOptions& options, const std::function<bool()>& stopping,
                        std::shared_ptr<Common::IOutOfProcCommunicator>* communicator,
                        std::string* where, std::string* reason) {
  HostTarget target;
  const Verdict resolved = ResolveTarget(options, &target, reason);
  if (resolved != Verdict::kDone) return resolved;
  const std::string& path = target.socketPath;
  Common::ScopedDescriptor socket = ConnectToHost(path, options.connectTimeout, stopping, reason);
  if (!socket) {
    *reason = path + ": " + *reason;
    return Verdict::kUnavailable;
  }
  // Whoever listens must be the host: otherwise the socket closes here,
  // unread and unwritten.
  if (!CheckListener(socket.Get(), path, target.hostUid, reason)) return Verdict::kRefused;
  Common::SocketCommunicatorSettings settings;
  settings.maxFrameSize = options.maxFrameSize;
  try {
    *communicator = Common::MakeSocketCommunicator(std::move(socket), settings);
  } catch (const std::exception& error) {
    *reason = std::string("cannot start the connection: ") + error.what();
    return Verdict::kUnavailable;
  }
  *where = path;
  return Verdict::kDone;
}

}  // namespace Corvane::Ostrel::Servicer::Detail
