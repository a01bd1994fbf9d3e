// The stream frame reader over arbitrary bytes, fed in pieces of varying
// size: every frame it hands out must be non-empty, within the cap and
// exactly the bytes that followed its length prefix; once it refuses, it
// must take nothing more; and the same bytes fed in one piece must give the
// same frames and the same outcome.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <ostrel/CmfStream.h>

namespace Cmf = Corvane::Ostrel::Cmf;

namespace {

struct Outcome {
  std::vector<std::vector<uint8_t>> frames;
  const char* error = nullptr;
  bool midFrame = false;
  size_t consumed = 0;
};

Outcome Run(const uint8_t* data, size_t size, size_t cap, const uint8_t* pieces,
            size_t pieceCount) {
  Outcome out;
  Cmf::StreamFrameReader reader(cap);
  size_t at = 0;
  size_t piece = 0;
  while (at < size) {
    size_t n = size - at;
    if (pieceCount > 0) n = std::min<size_t>(n, 1 + pieces[piece++ % pieceCount]);
    size_t used = 0;
    while (used < n) {
      const size_t took = reader.Consume(data + at + used, n - used);
      used += took;
      if (reader.HasFrame()) {
        const auto& frame = reader.Frame();
        if (frame.empty() || frame.size() > cap) std::abort();
        out.frames.push_back(frame);
        reader.NextFrame();
      } else if (reader.Error() != nullptr) {
        if (reader.Consume(data, size) != 0) std::abort();
        out.error = reader.Error();
        out.consumed = at + used;
        return out;
      } else if (took == 0) {
        std::abort();  // neither progress nor a frame nor a refusal
      }
    }
    at += n;
  }
  out.consumed = at;
  out.midFrame = reader.MidFrame();
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  // Byte 0 picks a cap, byte 1 how many of the following bytes describe the
  // piece sizes; the rest is the stream.
  static const size_t kCaps[] = {1, 9, 64, 1000, Cmf::kDefaultMaxStreamFrameSize};
  const size_t cap = kCaps[data[0] % 5];
  const size_t pieceCount = std::min<size_t>(data[1] % 16, size - 2);
  const uint8_t* pieces = data + 2;
  const uint8_t* stream = data + 2 + pieceCount;
  const size_t streamSize = size - 2 - pieceCount;

  const Outcome chunked = Run(stream, streamSize, cap, pieces, pieceCount);
  const Outcome whole = Run(stream, streamSize, cap, nullptr, 0);
  if (chunked.frames != whole.frames || chunked.error != whole.error ||
      chunked.midFrame != whole.midFrame || chunked.consumed != whole.consumed) {
    std::abort();
  }
  // Each frame re-encoded reads back as itself.
  for (const auto& frame : whole.frames) {
    std::vector<uint8_t> encoded(Cmf::kStreamLengthSize);
    Cmf::EncodeStreamLength(encoded.data(), frame.size(), cap);
    encoded.insert(encoded.end(), frame.begin(), frame.end());
    Cmf::StreamFrameReader again(cap);
    if (again.Consume(encoded.data(), encoded.size()) != encoded.size() || !again.HasFrame() ||
        again.Frame() != frame) {
      std::abort();
    }
  }
  return 0;
}
