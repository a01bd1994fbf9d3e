// The cost of a trusted plugin load (snapshot, signature and signer checks,
// load from the snapshot, binding, registration, unload) beside a bare load
// and release of the same file by the platform loader and a SHA-256 of its
// bytes. After the first iteration the parsed anchors and the signature's
// report are kept (CodeSignature.h), as for any file loaded again.
#include <benchmark/benchmark.h>
#include <glog/logging.h>
#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include <ostrel/PluginManager.h>
#include <ostrel/TrustedCertManager.h>
#include "bench/loading/BareLoad.h"

namespace {

using Corvane::Ostrel::PGM::PluginManager;
using Corvane::Ostrel::PGM::TrustedCertManager;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

const std::wstring kPlugin = [] {
  const std::string narrow = BENCH_PLUGIN;
  return std::wstring(narrow.begin(), narrow.end());
}();

void BM_TrustedLoadAndUnload(benchmark::State& state) {
  TrustedCertManager certManager(ReadFile(std::string(BENCH_PKI_DIR) + "/trusted-list.json"));
  PluginManager manager(certManager.GetTrustedCerts());
  if (!manager.IsLoadable(kPlugin)) {
    state.SkipWithError("the signed sample plugin is not loadable");
    return;
  }
  for (auto _ : state) {
    manager.LoadSinglePlugin(kPlugin);
    manager.UnloadPlugins();
  }
}
BENCHMARK(BM_TrustedLoadAndUnload);

void BM_BareLoadAndUnload(benchmark::State& state) {
  std::string error;
  for (auto _ : state) {
    if (!ostrel_bench::BareLoadAndUnload(BENCH_PLUGIN, &error)) {
      state.SkipWithError(error.c_str());
      return;
    }
  }
}
BENCHMARK(BM_BareLoadAndUnload);

void BM_HashFile(benchmark::State& state) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  for (auto _ : state) {
    const std::string bytes = ReadFile(BENCH_PLUGIN);
    EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
    benchmark::DoNotOptimize(digest);
  }
}
BENCHMARK(BM_HashFile);

// Prints the trusted load's time as a multiple of each baseline.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.run_type == Run::RT_Iteration && run.iterations > 0 && !run.error_occurred) {
        perIteration_[run.benchmark_name()] = run.GetAdjustedRealTime();
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    const double load = perIteration_["BM_TrustedLoadAndUnload"];
    for (const char* baseline : {"BM_BareLoadAndUnload", "BM_HashFile"}) {
      const double base = perIteration_[baseline];
      if (load > 0 && base > 0) {
        std::printf("trusted load / %s: ratio %.2f\n", baseline, load / base);
      }
    }
  }

 private:
  std::map<std::string, double> perIteration_;
};

}  // namespace

int main(int argc, char** argv) {
  google::InitGoogleLogging(argv[0]);
  FLAGS_minloglevel = google::GLOG_ERROR;  // every refusal would log; none is expected
  setenv("OSTREL_TRUST_ANCHORS", (std::string(BENCH_PKI_DIR) + "/anchors/").c_str(), 0);
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
