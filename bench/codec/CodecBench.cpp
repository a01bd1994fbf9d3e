// Building and parsing an HttpRequest and an HttpResponse, beside the raw
// baseline of moving the same text bytes with memcpy: into a frame-sized
// buffer and back out, as a build followed by a parse does. The final lines
// print codec time / baseline time for each message and body size.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <ostrel/CmfMessages.h>

namespace Cmf = Corvane::Ostrel::Cmf;

namespace {

const std::string kSource = "gateway/client-7";
const std::string kDestination = "{6F9619FF-8B86-D011-B42D-00C04FC964FF}";
const std::string kHeaders = "Content-Type: application/json\r\nX-Request-Id: 12345\r\n";
const std::string kUri = "/loopback/echo?mode=full";

enum class Kind { Request, Response };

void BuildAndParse(benchmark::State& state, Kind kind, int64_t bodyBytes) {
  const std::string body(static_cast<size_t>(bodyBytes), 'b');
  for (auto _ : state) {
    if (kind == Kind::Request) {
      const zmq::message_t message = Cmf::MakeHttpRequest(Cmf::MessageType::HttpRequest, kSource,
                                                          kDestination, 7, 3, kHeaders, kUri, body);
      const auto* data = static_cast<const uint8_t*>(message.data());
      std::string destination = Cmf::ReadDestination(data, message.size());
      std::string source = Cmf::ReadSource(data, message.size());
      std::string headers = Cmf::ReadRequestHeaders(data, message.size());
      std::string uri = Cmf::ReadRequestUri(data, message.size());
      std::string parsed = Cmf::ReadRequestBody(data, message.size());
      benchmark::DoNotOptimize(Cmf::ReadRequestId(data, message.size()));
      benchmark::DoNotOptimize(Cmf::ReadRequestMethod(data, message.size()));
      benchmark::DoNotOptimize(destination.data());
      benchmark::DoNotOptimize(source.data());
      benchmark::DoNotOptimize(headers.data());
      benchmark::DoNotOptimize(uri.data());
      benchmark::DoNotOptimize(parsed.data());
    } else {
      const zmq::message_t message =
          Cmf::MakeHttpResponse(kDestination, kSource, 7, 200, kHeaders, body);
      const auto* data = static_cast<const uint8_t*>(message.data());
      std::string destination = Cmf::ReadDestination(data, message.size());
      std::string source = Cmf::ReadSource(data, message.size());
      std::string headers = Cmf::ReadResponseHeaders(data, message.size());
      std::string parsed = Cmf::ReadResponseBody(data, message.size());
      benchmark::DoNotOptimize(Cmf::ReadResponseRequestId(data, message.size()));
      benchmark::DoNotOptimize(Cmf::ReadResponseStatus(data, message.size()));
      benchmark::DoNotOptimize(destination.data());
      benchmark::DoNotOptimize(source.data());
      benchmark::DoNotOptimize(headers.data());
      benchmark::DoNotOptimize(parsed.data());
    }
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * bodyBytes);
}

// A text field and where the frame layout puts it.
struct Placed {
  const std::string* text;
  size_t at;
};

// The text fields of the benchmarked message at their frame offsets, worked
// out from the layout, so the baseline copies to and from the same alignments.
std::vector<Placed> Layout(Kind kind, const std::string& body, size_t* frameLength) {
  if (kind == Kind::Request) {
    const size_t p = 9 + kDestination.size() + kSource.size();
    *frameLength = p + 13 + kHeaders.size() + kUri.size() + body.size();
    return {{&kDestination, 9},
            {&kSource, 9 + kDestination.size()},
            {&kHeaders, p + 13},
            {&kUri, p + 13 + kHeaders.size()},
            {&body, p + 13 + kHeaders.size() + kUri.size()}};
  }
  const size_t p = 9 + kSource.size() + kDestination.size();
  *frameLength = p + 12 + kHeaders.size() + body.size();
  return {{&kSource, 9},
          {&kDestination, 9 + kSource.size()},
          {&kHeaders, p + 12},
          {&body, p + 12 + kHeaders.size()}};
}

// The same text fields copied into a frame-sized buffer and back out into
// strings, buffers reused: the bytes a build and a parse must move.
void MemcpyBaseline(benchmark::State& state, Kind kind, int64_t bodyBytes) {
  const std::string body(static_cast<size_t>(bodyBytes), 'b');
  size_t frameLength = 0;
  const std::vector<Placed> fields = Layout(kind, body, &frameLength);
  std::vector<uint8_t> frame(frameLength);
  std::vector<std::string> out;
  out.reserve(fields.size());
  for (const Placed& field : fields) out.emplace_back(field.text->size(), '\0');
  for (auto _ : state) {
    for (const Placed& field : fields) {
      std::memcpy(frame.data() + field.at, field.text->data(), field.text->size());
    }
    benchmark::ClobberMemory();
    for (size_t i = 0; i < fields.size(); ++i) {
      std::memcpy(out[i].data(), frame.data() + fields[i].at, out[i].size());
    }
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * bodyBytes);
}

// Console output as usual, and the adjusted real time of every run kept by
// name for the ratio lines.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  explicit RatioReporter(bool coldHeap) : coldHeap_(coldHeap) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.run_type == Run::RT_Iteration)
        times_[run.benchmark_name()] = run.GetAdjustedRealTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }

  void PrintRatios(const std::vector<std::string>& names, const std::vector<int64_t>& sizes) const {
    std::printf("\ncodec build+parse / memcpy of the same bytes%s:\n",
                coldHeap_ ? " (cold heap)" : "");
    for (const std::string& name : names) {
      for (int64_t size : sizes) {
        const std::string suffix = "/" + name + "/" + std::to_string(size);
        const auto codec = times_.find("Codec" + suffix);
        const auto baseline = times_.find("Memcpy" + suffix);
        if (codec == times_.end() || baseline == times_.end() || baseline->second <= 0) continue;
        std::printf("  %-12s body %8lld B: %8.1f ns vs %8.1f ns  ratio %.2f\n", name.c_str(),
                    static_cast<long long>(size), codec->second, baseline->second,
                    codec->second / baseline->second);
      }
    }
  }

 private:
  bool coldHeap_;
  std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char** argv) {
  // With glibc's defaults every freed 1 MiB message is trimmed from the heap
  // and the next one page-faults fresh zeroed pages, so the largest case
  // would measure the kernel rather than the codec. Keep freed memory in the
  // process, as a long-running host's heap is; --cold-heap keeps the defaults.
  bool coldHeap = false;
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "--cold-heap") {
      coldHeap = true;
      for (int j = i; j + 1 < argc; ++j) argv[j] = argv[j + 1];
      --argc;
      break;
    }
  }
  if (!coldHeap) {
    mallopt(M_MMAP_THRESHOLD, 64 << 20);
    mallopt(M_TRIM_THRESHOLD, 256 << 20);
  }
  const std::vector<int64_t> sizes = {64, 4 << 10, 1 << 20};
  const std::vector<std::pair<std::string, Kind>> kinds = {{"HttpRequest", Kind::Request},
                                                           {"HttpResponse", Kind::Response}};
  std::vector<std::string> names;
  for (const auto& [name, kind] : kinds) {
    names.push_back(name);
    for (int64_t size : sizes) {
      benchmark::RegisterBenchmark(("Codec/" + name + "/" + std::to_string(size)).c_str(),
                                   BuildAndParse, kind, size);
      benchmark::RegisterBenchmark(("Memcpy/" + name + "/" + std::to_string(size)).c_str(),
                                   MemcpyBaseline, kind, size);
    }
  }
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter(coldHeap);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatios(names, sizes);
  benchmark::Shutdown();
  return 0;
}
