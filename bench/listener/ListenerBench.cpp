// The servicer socket's costs beside their baseline:
//  - AcceptAndValidate: accept(2) of a connection from a signed servicer
//    process and the whole peer validation (credentials, pidfd, session,
//    account, both trust checks through the opened executable, the files
//    it has mapped executable, the re-check of the executable), against TrustCheck: the two trust
//    checks alone on the same executable. The ratio is the listener's own share.
//  - IdentityCheck: the re-check an agent runs on an admitted servicer at
//    registrations and periodically (alive, no exec since admission, the
//    same executable), against PidfdPoll: the bare poll(2) of a pidfd
//    that is its first step.
//  - Accept16Clients: 16 servicer processes connect 6 times each (96
//    connections, within the limit of 100) to a running listener; the time
//    until 96 agents exist gives connections per second, validation and
//    agent creation included (process start-up too, about a millisecond
//    per client).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <glog/logging.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <vector>

#include <ostrel/DevKeyReader.h>
#include <ostrel/FileVerification.h>
#include <ostrel/GenericScopedHandle.h>
#include <ostrel/ServicerListener.h>
#include <ostrel/TrustedCertManager.h>
#include "host/dispatcher/ReferenceDispatcher.h"
#include "pluginmanager/OutOfProc/posix/UnixCSSecurityEnforcer.h"
#include "tests/common/ChildProcess.h"
#include "tests/support/FramedSocket.h"

namespace {

using Corvane::Ostrel::Common::ScopedDescriptor;
using Corvane::Ostrel::Common::TrustedCertificates;
using Corvane::Ostrel::PGM::FileVerification;
using Corvane::Ostrel::PGM::UnixCSSecurityEnforcer;
using namespace std::chrono_literals;

const std::string kPki = BENCH_PKI_DIR;
std::string g_dir;
TrustedCertificates* g_list = nullptr;
// Connections a servicer opens for AcceptAndValidate; below the default
// descriptor limit of 1024.
constexpr int kPooled = 900;
constexpr int kAcceptIterations = 800;

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void TrustCheck(benchmark::State& state) {
  ScopedDescriptor file(::open(BENCH_SERVICER, O_RDONLY | O_CLOEXEC));
  const std::string held = "/proc/self/fd/" + std::to_string(file.Get());
  for (auto _ : state) {
    if (!FileVerification::IsLibraryTrusted(std::wstring(held.begin(), held.end()), g_list) ||
        !FileVerification::IsCertificateTrusted(held, g_list))
      state.SkipWithError("refused");
  }
}

void AcceptAndValidate(benchmark::State& state) {
  const std::string path = g_dir + "/pool.sock";
  ::unlink(path.c_str());
  ScopedDescriptor listener = ostrel_test::ListenUnix(path, 4096);
  if (!listener) {
    state.SkipWithError("listen");
    return;
  }
  ostrel_test::ChildProcess servicer(
      {BENCH_SERVICER, "--socket", path, "--connections", std::to_string(kPooled)});
  std::string line;
  while (servicer.ReadLine(&line, 30s) && line.rfind("connected", 0) != 0) {
  }
  if (line.rfind("connected", 0) != 0) {
    state.SkipWithError("the servicer did not connect");
    return;
  }
  const auto permitAll = [](uid_t) { return true; };
  for (auto _ : state) {
    ScopedDescriptor connection(::accept4(listener.Get(), nullptr, nullptr, SOCK_CLOEXEC));
    UnixCSSecurityEnforcer enforcer(connection.Get(), g_list, permitAll,
                                    UnixCSSecurityEnforcer::BootTimeNow());
    if (!connection || !enforcer.ValidateCS()) state.SkipWithError("refused");
  }
  servicer.Kill(SIGKILL);
}

// A servicer with one connection to a socket of its own, for the identity
// benchmarks: its pid, and the accepted connection.
struct OneServicer {
  OneServicer()
      : listener(ostrel_test::ListenUnix(Path(), 1)),
        process({BENCH_SERVICER, "--socket", g_dir + "/one.sock", "--connections", "1"}) {}
  static std::string Path() {
    std::string path = g_dir + "/one.sock";
    ::unlink(path.c_str());
    return path;
  }
  bool Connect() {
    std::string line;
    if (!listener || !process.ReadLine(&line, 30s) || line.rfind("pid ", 0) != 0) return false;
    pid = std::atoi(line.c_str() + 4);
    pollfd ready{listener.Get(), POLLIN, 0};
    if (::poll(&ready, 1, 30000) != 1) return false;
    connection.Reset(::accept4(listener.Get(), nullptr, nullptr, SOCK_CLOEXEC));
    return static_cast<bool>(connection);
  }
  ScopedDescriptor listener;  // listening before the servicer starts
  ostrel_test::ChildProcess process;
  pid_t pid = -1;
  ScopedDescriptor connection;
};

void IdentityCheck(benchmark::State& state) {
  OneServicer servicer;
  if (!servicer.Connect()) {
    state.SkipWithError("the servicer did not connect");
    return;
  }
  UnixCSSecurityEnforcer enforcer(servicer.connection.Get(), g_list, [](uid_t) { return true; });
  if (!enforcer.ValidateCS()) {
    state.SkipWithError("refused");
    return;
  }
  const std::function<bool()> stillAdmitted = enforcer.MakeIdentityCheck();
  for (auto _ : state) {
    if (!stillAdmitted()) state.SkipWithError("identity lost");
  }
  servicer.process.Kill(SIGKILL);
}

void PidfdPoll(benchmark::State& state) {
  OneServicer servicer;
  if (!servicer.Connect()) {
    state.SkipWithError("the servicer did not connect");
    return;
  }
  ScopedDescriptor pidfd(static_cast<int>(::syscall(SYS_pidfd_open, servicer.pid, 0)));
  for (auto _ : state) {
    pollfd ready{pidfd.Get(), POLLIN, 0};
    if (::poll(&ready, 1, 0) != 0) state.SkipWithError("ended");
  }
  servicer.process.Kill(SIGKILL);
}

void Accept16Clients(benchmark::State& state) {
  constexpr int kClients = 16, kEach = 6;
  auto context = std::make_shared<zmq::context_t>();
  // Each agent holds about five sockets, and the reference dispatcher keeps
  // one bound for every agent address it has seen: round after round needs
  // more than ZeroMQ's default of 1023 sockets per context.
  context->set(zmq::ctxopt::max_sockets, 16384);
  auto dispatcher = std::make_unique<Corvane::Ostrel::Host::ReferenceDispatcher>(context);
  Corvane::Ostrel::ServicerListenerSettings settings;
  settings.platform.runtimeDirectory = g_dir + "/run";
  // Every client runs under this process's account.
  settings.maxConnectionsPerAccount = kClients * kEach;
  auto manager = Corvane::Ostrel::PLATFORM::MakeCapabilityServicerManager(settings);
  if (manager->Initialize(context) != 0) {
    state.SkipWithError("the listener did not start");
    return;
  }
  const std::string socket =
      dynamic_cast<Corvane::Ostrel::IServicerConnectionStatus&>(*manager).SocketPath();
  std::vector<double> rates;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::unique_ptr<ostrel_test::ChildProcess>> clients;
    clients.reserve(kClients);
    for (int i = 0; i < kClients; ++i) {
      clients.push_back(std::make_unique<ostrel_test::ChildProcess>(std::vector<std::string>{
          BENCH_SERVICER, "--socket", socket, "--connections", std::to_string(kEach)}));
    }
    if (!manager->WaitForAgentCount(kClients * kEach, 60s)) state.SkipWithError("not all accepted");
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    state.SetIterationTime(elapsed.count());
    rates.push_back(kClients * kEach / elapsed.count());
    for (auto& client : clients) client->Kill(SIGKILL);
    clients.clear();
    if (!manager->WaitForAgentCount(0, 60s)) state.SkipWithError("agents left");
  }
  std::sort(rates.begin(), rates.end());
  if (!rates.empty()) state.counters["conn_per_s_median"] = rates[rates.size() / 2];
  manager->Finalize();
  manager.reset();
  dispatcher.reset();
}

BENCHMARK(TrustCheck)->Unit(benchmark::kMicrosecond)->Iterations(kAcceptIterations)->Repetitions(3);
BENCHMARK(AcceptAndValidate)
    ->Unit(benchmark::kMicrosecond)
    ->Iterations(kAcceptIterations)
    ->Repetitions(3);
BENCHMARK(IdentityCheck)->Unit(benchmark::kMicrosecond)->Repetitions(3);
BENCHMARK(PidfdPoll)->Unit(benchmark::kMicrosecond)->Repetitions(3);
BENCHMARK(Accept16Clients)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);

}  // namespace

namespace {

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      // The median of the repetitions.
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median")
        times_[run.run_name.function_name] = run.GetAdjustedRealTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void PrintRatio() const {
    double check = 0, accept = 0;
    for (const auto& [name, time] : times_) {
      if (name == "TrustCheck") check = time;
      if (name == "AcceptAndValidate") accept = time;
    }
    if (check > 0)
      std::printf(
          "\naccept + validate / trust check of the same executable: %.0f us vs %.0f us  ratio "
          "%.2f\n",
          accept, check, accept / check);
  }

 private:
  std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char** argv) {
  google::InitGoogleLogging(argv[0]);
  // The sockets of round after round of 96 agents need more descriptors
  // than the default soft limit.
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0) {
    files.rlim_cur = files.rlim_max;
    (void)::setrlimit(RLIMIT_NOFILE, &files);
  }
  // The per-connection INFO lines would dominate, and every killed client
  // makes its connections log their reset.
  FLAGS_minloglevel = std::getenv("BENCH_LOG") != nullptr ? google::GLOG_INFO : google::GLOG_FATAL;
  setenv("OSTREL_TRUST_ANCHORS", (kPki + "/anchors").c_str(), 1);
  char pattern[] = "/tmp/ostrel-listener-bench-XXXXXX";
  if (mkdtemp(pattern) == nullptr) return 1;
  g_dir = pattern;
  Corvane::Ostrel::Common::DevKeyReader::SetDatabasePath(g_dir + "/registry.db");
  int status = 0;
  {
    Corvane::Ostrel::PGM::TrustedCertManager trust(nullptr, ReadAll(kPki + "/trusted-list.json"));
    g_list = trust.GetTrustedCerts();
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.PrintRatio();
    benchmark::Shutdown();
  }
  std::filesystem::remove_all(g_dir);
  return status;
}
