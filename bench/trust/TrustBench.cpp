// The cost of the trust checks on a signed file beside the raw cost of
// hashing the same bytes once with SHA-256 in this process (read from the
// page cache in the same 1 MiB chunks). IsLibraryTrusted reads and hashes
// the content once; BothChecks is what the plugin loader runs on its sealed
// snapshot: both checks decided on one reading of the file. After the first
// iteration the parsed anchors and the signature's report are kept, so each
// iteration costs one hash of the content and a look-up.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <glog/logging.h>
#include <openssl/evp.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <ostrel/FileVerification.h>
#include <ostrel/TrustedCertificates.h>

// Signs scratch files of three sizes with an external tool, then times two trust checks and a
// plain SHA-256 pass on each. main fills the globals (scratch folder, signed path by size,
// certificate list) before the benchmarks run, and the benchmark functions only read them. Each
// benchmark is registered as name/size; the reporter stores times under those names, so once the
// table is printed it can divide each check's time by the hash time of the same size.
extern char** environ;

namespace {

using Corvane::Ostrel::Common::TrustedCertificates;
using Corvane::Ostrel::PGM::FileVerification;

const std::string kPki = OSTREL_TEST_PKI_DIR;
std::string g_dir;
std::map<std::int64_t, std::string> g_files;
// Borrowed from a local of main, so it must not be used after main returns.
TrustedCertificates* g_list = nullptr;

// Seeding the generator with the size gives the same content on every run. A failure to sign ends
// the program, so a returned path comes from a signing run that exited with 0.
std::string SignedFile(std::int64_t size) {
  std::string plain = g_dir + "/plain-" + std::to_string(size);
  std::string signedPath = g_dir + "/signed-" + std::to_string(size);
  {
    std::mt19937_64 random(static_cast<unsigned long>(size));
    // One word more than size / 8 covers a remainder: 102400 bytes give 12801 words (102408
    // bytes), of which 102400 are written.
    std::vector<std::uint64_t> words(static_cast<std::size_t>(size / 8 + 1));
    for (auto& w : words) w = random();
    // The stream is closed at the end of this block, which flushes the content before the signing
    // tool reads it.
    std::ofstream out(plain, std::ios::binary);
    out.write(reinterpret_cast<const char*>(words.data()), size);
  }
  std::vector<std::string> args = {OSTREL_CODESIGN, "sign",
                                   "--key",         kPki + "/trusted.key",
                                   "--cert",        kPki + "/trusted.pem",
                                   "--chain",       kPki + "/trusted-chain.pem",
                                   plain,           "-o",
                                   signedPath};
  // These pointers refer to the strings in args, which must stay unchanged until the spawn; the
  // null ends the list.
  std::vector<char*> argv;
  argv.reserve(args.size());
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  int status = 0;
  // The order matters: waitpid needs the pid of a successful spawn, and status means something
  // only after the wait.
  if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0 ||
      waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "signing %s failed\n", plain.c_str());
    std::exit(1);
  }
  std::filesystem::remove(plain);
  return signedPath;
}

// Widens byte by byte without decoding, which is enough for the ASCII paths built here.
std::wstring Wide(const std::string& s) { return std::wstring(s.begin(), s.end()); }

void IsLibraryTrusted(benchmark::State& state, std::int64_t size) {
  const std::string& path = g_files.at(size);
  for (auto _ : state) {
    if (!FileVerification::IsLibraryTrusted(Wide(path), nullptr)) state.SkipWithError("refused");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * size);
}

void BothChecks(benchmark::State& state, std::int64_t size) {
  const std::string& path = g_files.at(size);
  for (auto _ : state) {
    if (FileVerification::CheckLibraryAndCertificate(path, g_list) !=
        FileVerification::Verdict::kTrusted) {
      state.SkipWithError("refused");
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * size);
}

void Sha256Baseline(benchmark::State& state, std::int64_t size) {
  const std::string& path = g_files.at(size);
  // Allocated once outside the loop, so the timing covers opening, reading and hashing but not
  // this buffer.
  std::vector<unsigned char> buffer(1 << 20);
  unsigned char digest[EVP_MAX_MD_SIZE];
  for (auto _ : state) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
    std::int64_t left = size;
    off_t offset = 0;
    while (left > 0) {
      // A short read only advances offset by n; with full reads, 10 MiB takes ten passes.
      ssize_t n = pread(fd, buffer.data(), std::min<std::int64_t>(left, buffer.size()), offset);
      if (n <= 0) break;
      EVP_DigestUpdate(ctx, buffer.data(), static_cast<std::size_t>(n));
      left -= n;
      offset += n;
    }
    // Hides the parameter size until the iteration ends; SetBytesProcessed below uses the
    // parameter again.
    unsigned int size = 0;
    EVP_DigestFinal_ex(ctx, digest, &size);
    EVP_MD_CTX_free(ctx);
    close(fd);
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * size);
}

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      // Leaves out aggregate rows such as means; of repeated runs with one name, the last time
      // stays.
      if (run.run_type == Run::RT_Iteration)
        times_[run.benchmark_name()] = run.GetAdjustedRealTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void PrintRatios(const std::vector<std::int64_t>& sizes) const {
    std::printf("\ntrust checks / one in-process SHA-256 pass over the same bytes:\n");
    for (std::int64_t size : sizes) {
      const std::string suffix = "/" + std::to_string(size);
      auto base = times_.find("Sha256" + suffix);
      // A filtered-out baseline skips the whole size, and the check for zero protects the
      // division.
      if (base == times_.end() || base->second <= 0) continue;
      for (const char* name : {"IsLibraryTrusted", "BothChecks"}) {
        auto it = times_.find(name + suffix);
        if (it == times_.end()) continue;
        // The "us" label holds because main registers every benchmark with kMicrosecond.
        std::printf("  %-16s %10lld B: %10.0f us vs %10.0f us  ratio %.2f\n", name,
                    static_cast<long long>(size), it->second, base->second,
                    it->second / base->second);
      }
    }
  }

 private:
  std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char** argv) {
  google::InitGoogleLogging(argv[0]);
  // Set before the list is loaded and any check runs; the 1 replaces a value already in the
  // environment.
  setenv("OSTREL_TRUST_ANCHORS", (kPki + "/anchors").c_str(), 1);
  char pattern[] = "/tmp/ostrel-trust-bench-XXXXXX";
  if (mkdtemp(pattern) == nullptr) return 1;
  g_dir = pattern;

  std::ifstream listFile(kPki + "/trusted-list.json");
  std::stringstream json;
  json << listFile.rdbuf();
  TrustedCertificates list(nullptr, json.str());
  if (!list.LoadTrustedCertificates()) return 1;
  g_list = &list;

  const std::vector<std::int64_t> sizes = {100 << 10, 10 << 20, 100 << 20};
  // Signing happens here, outside any timed loop, and for every size even if a filter later drops
  // its benchmarks.
  for (std::int64_t size : sizes) {
    g_files[size] = SignedFile(size);
    for (auto [name, fn] :
         {std::pair{"IsLibraryTrusted", &IsLibraryTrusted}, std::pair{"BothChecks", &BothChecks},
          std::pair{"Sha256", &Sha256Baseline}}) {
      benchmark::RegisterBenchmark((std::string(name) + "/" + std::to_string(size)).c_str(), fn,
                                   size)
          ->Unit(benchmark::kMicrosecond);
    }
  }
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatios(sizes);
  benchmark::Shutdown();
  std::filesystem::remove_all(g_dir);
  return 0;
}
