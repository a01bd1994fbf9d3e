// ostrel-sample-servicer: an out-of-process servicer with three
// capabilities, written against the servicer library.
//
//   sample/time    GET: the current UTC time as JSON. Answered by a worker
//                  thread, after the handler has returned, as a servicer
//                  does whose answers take longer than a quick reply.
//   sample/echo    the request body back, with its Content-Type.
//   sample/secure  guarded by a token check: only "Authorization: Bearer
//                  TOKEN" passes (TOKEN from SAMPLE_SERVICER_TOKEN, else the
//                  build's default). POST .../revoke revokes the caller's
//                  token with the host, and the servicer refuses it from
//                  then on.
//
// Options: --socket PATH (else the path the host published in
// RUNTIME_DIR/servicer-socket.path or, without that file, in the settings
// store), --runtime-dir DIR, --registry PATH (the settings store),
// --host-account NAME (the account the host must run as; else
// OSTREL_HOST_ACCOUNT, else the published file's owner). Handlers run on the
// library's handler threads, several at a time: the token store below is
// locked for that reason. SIGINT or SIGTERM (on Windows Ctrl+C, Ctrl+Break
// or the console's close) stops it (exit 0). It prints "registered NAME" for each confirmed
// capability and "refused NAME" for each refused one, so scripts can wait for it.
#include <glog/logging.h>
#include <openssl/crypto.h>

#include <cstdlib>
#include <ctime>
#include <deque>
#include <iostream>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include <ostrel/Servicer.h>
#include <ostrel/ThreadAnnotations.h>
#include "samples/servicer/SamplePlatform.h"

namespace {

namespace Sdk = Corvane::Ostrel::Servicer;

// Runs queued jobs on one thread of its own.
class Worker {
 public:
  Worker() : thread_([this] { Run(); }) {}
  ~Worker() {
    {
      Ostrel::MutexLock lock(mutex_);
      stop_ = true;
    }
    changed_.NotifyAll();
    thread_.join();
  }
  void Post(std::function<void()> job) {
    {
      Ostrel::MutexLock lock(mutex_);
      jobs_.push_back(std::move(job));
    }
    changed_.NotifyAll();
  }

 private:
  void Run() {
    Ostrel::MutexLock lock(mutex_);
    for (;;) {
      changed_.Wait(lock, [&]() OSTREL_REQUIRES(mutex_) { return stop_ || !jobs_.empty(); });
      if (jobs_.empty()) return;  // stopping, nothing left
      auto job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.Unlock();
      job();
      lock.Lock();
    }
  }
  Ostrel::Mutex mutex_;
  Ostrel::CondVar changed_;
  std::deque<std::function<void()>> jobs_ OSTREL_GUARDED_BY(mutex_);
  bool stop_ OSTREL_GUARDED_BY(mutex_) = false;
  std::thread thread_;
};

std::string UtcNow() {
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  if (!Sample::UtcTime(now, &utc)) return "unknown";
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return text;
}

// The token store of sample/secure: one accepted token, which a revocation
// withdraws. Compared in constant time.
class Tokens {
 public:
  explicit Tokens(std::string token) : token_(std::move(token)) {}
  bool Accepts(const std::string& given) {
    Ostrel::MutexLock lock(mutex_);
    return !revoked_ && given.size() == token_.size() &&
           CRYPTO_memcmp(given.data(), token_.data(), given.size()) == 0;
  }
  void Revoke() {
    Ostrel::MutexLock lock(mutex_);
    revoked_ = true;
  }

 private:
  Ostrel::Mutex mutex_;
  const std::string token_;
  bool revoked_ OSTREL_GUARDED_BY(mutex_) = false;
};

std::string Bearer(const Sdk::Request& request) {
  const std::string value = request.Header("Authorization");
  return value.rfind("Bearer ", 0) == 0 ? value.substr(7) : std::string();
}

int Usage() {
  std::cerr << "usage: ostrel-sample-servicer [--socket PATH] [--runtime-dir DIR] "
               "[--registry PATH] [--host-account NAME]\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  Sdk::Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    std::string* value = arg == "--socket"         ? &options.socketPath
                         : arg == "--runtime-dir"  ? &options.runtimeDirectory
                         : arg == "--registry"     ? &options.registryPath
                         : arg == "--host-account" ? &options.hostAccount
                                                   : nullptr;
    if (value == nullptr || i + 1 >= argc) return Usage();
    *value = argv[++i];
  }
  // Before any thread starts, so that only the wait below takes them.
  if (!Sample::PrepareStopRequests()) {
    std::cerr << "ostrel-sample-servicer: unable to set up the stop requests\n";
    return 1;
  }
  if (std::getenv("GLOG_logtostderr") == nullptr && std::getenv("GLOG_log_dir") == nullptr) {
    FLAGS_logtostderr = true;
  }
  google::InitGoogleLogging(argv[0]);

  const char* fromEnvironment = std::getenv("SAMPLE_SERVICER_TOKEN");
  Tokens tokens(fromEnvironment != nullptr && *fromEnvironment != '\0' ? fromEnvironment
                                                                       : SAMPLE_DEFAULT_TOKEN);
  Worker worker;
  std::mutex outMutex;
  {
    Sdk::Servicer servicer(options);
    servicer.SetEventCallback([&](const Sdk::Event& event) {
      std::lock_guard<std::mutex> lock(outMutex);
      switch (event.kind) {
        case Sdk::Event::Kind::kConnected:
          std::cout << "connected to " << event.detail << std::endl;
          break;
        case Sdk::Event::Kind::kRegistered:
          std::cout << "registered " << event.capability << std::endl;
          break;
        case Sdk::Event::Kind::kRefused:
          std::cout << "refused " << event.capability << " (" << event.detail << ")" << std::endl;
          break;
        case Sdk::Event::Kind::kDisconnected:
          std::cout << "disconnected: " << event.detail << std::endl;
          break;
      }
    });

    servicer.AddCapability(
        "sample/time", [&](const Sdk::Request& request, const Sdk::Responder& responder) {
          if (request.method != "GET") {
            responder.Send({405, "Allow: GET\r\n", ""});
            return;
          }
          worker.Post([responder] {
            responder.Send({200, "Content-Type: application/json\r\n",
                            "{\"utc\":\"" + UtcNow() + "\",\"answeredBy\":\"worker thread\"}"});
          });
        });

    servicer.AddCapability("sample/echo",
                           [](const Sdk::Request& request, const Sdk::Responder& responder) {
                             std::string type = request.Header("Content-Type");
                             if (type.empty()) type = "application/octet-stream";
                             responder.Send({200, "Content-Type: " + type + "\r\n", request.body});
                           });

    Sdk::Capability secure;
    secure.name = "sample/secure";
    secure.onTokenCheck = [&](const Sdk::Request& request, const Sdk::Responder& responder) {
      if (tokens.Accepts(Bearer(request))) {
        responder.Send({200, "", ""});
      } else {
        responder.Send({403, "Content-Type: text/plain\r\n", "a valid token is required\n"});
      }
    };
    secure.onRequest = [&](const Sdk::Request& request, const Sdk::Responder& responder) {
      const std::string suffix = "/revoke";
      const bool revoke =
          request.method == "POST" && request.uri.size() >= suffix.size() &&
          request.uri.compare(request.uri.size() - suffix.size(), suffix.size(), suffix) == 0;
      if (!revoke) {
        responder.Send({200, "Content-Type: text/plain\r\n", "the guarded answer\n"});
        return;
      }
      // The token check let this request through, so its token is the one.
      servicer.RevokeToken(Bearer(request));
      tokens.Revoke();
      responder.Send({200, "Content-Type: text/plain\r\n", "token revoked\n"});
    };
    servicer.AddCapability(std::move(secure));

    servicer.Start();
    const int signal = Sample::WaitForStopRequest();
    {
      std::lock_guard<std::mutex> lock(outMutex);
      std::cout << "stopping on signal " << signal << std::endl;
    }
    servicer.Stop();
  }
  google::ShutdownGoogleLogging();
  return 0;
}
