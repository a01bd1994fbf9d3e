// Frames on a byte stream: each frame (CmfFrame.h) is preceded by its length
// as a 4-byte little-endian unsigned integer. A length of 0 and a length
// above the receiver's cap are refused; the connection cannot be resynchronised
// after either and is closed.
//
//   0   u32  frame length N (1 .. cap)
//   4   N    the frame bytes, exactly as on an in-process endpoint
//
// The writer side is EncodeStreamLength; the reader side is StreamFrameReader,
// which takes bytes in pieces of any size as they come off the stream and
// hands out complete frames. The reader decides on the length as soon as its
// four bytes are in, and grows its buffer only as frame bytes actually
// arrive, so a peer that announces a large frame and sends nothing costs no
// memory.
//
// Header-only. EncodeStreamLength is stateless; a StreamFrameReader belongs to
// one thread at a time. Failures are the `const char*` texts below.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include <ostrel/CmfFrame.h>

namespace Corvane::Ostrel::Cmf {

constexpr size_t kStreamLengthSize = 4;
constexpr size_t kDefaultMaxStreamFrameSize = 16u * 1024u * 1024u;
// A cap can never exceed what the length field holds.
constexpr size_t kMaxStreamFrameSizeLimit = 0xFFFFFFFFu;

constexpr const char* kStreamFrameEmpty = "stream frame length is zero";
constexpr const char* kStreamFrameTooBig = "stream frame length exceeds the cap";

// Writes the length prefix of a frame of `frameSize` bytes into `out`.
// Throws kStreamFrameEmpty for 0 and kStreamFrameTooBig above `maxFrameSize`
// (or above the 32-bit field).
inline void EncodeStreamLength(uint8_t out[kStreamLengthSize], size_t frameSize,
                               size_t maxFrameSize = kDefaultMaxStreamFrameSize) {
  if (frameSize == 0) throw kStreamFrameEmpty;
  if (frameSize > maxFrameSize || frameSize > kMaxStreamFrameSizeLimit) throw kStreamFrameTooBig;
  detail::StoreLE<uint32_t>(out, static_cast<uint32_t>(frameSize));
}

class StreamFrameReader {
 public:
  // Frames above `maxFrameSize` bytes are refused (values above the 32-bit
  // field are taken as the field's limit; 0 is taken as 1).
  explicit StreamFrameReader(size_t maxFrameSize = kDefaultMaxStreamFrameSize)
      : max_(std::clamp<size_t>(maxFrameSize, 1, kMaxStreamFrameSizeLimit)) {}

  // Takes bytes from `data` until a frame is complete, the reader has
  // refused the stream, or all `size` bytes are taken; returns how many it
  // took. Call again with the rest after taking the frame. Once refused it
  // takes nothing more.
  size_t Consume(const uint8_t* data, size_t size) {
    size_t used = 0;
    while (used < size && !complete_ && error_ == nullptr) {
      if (lengthHave_ < kStreamLengthSize) {
        lengthBytes_[lengthHave_++] = data[used++];
        if (lengthHave_ == kStreamLengthSize) StartFrame();
        continue;
      }
      const size_t take = std::min(size - used, expected_ - frame_.size());
      frame_.insert(frame_.end(), data + used, data + used + take);
      used += take;
      if (frame_.size() == expected_) complete_ = true;
    }
    return used;
  }

  // True when a whole frame is ready in Frame().
  bool HasFrame() const { return complete_; }
  // The complete frame; valid until the next Consume or NextFrame.
  const std::vector<uint8_t>& Frame() const { return frame_; }
  // Forgets the complete frame and waits for the next length prefix. Keeps
  // buffer capacity up to `keepCapacity` bytes, so the next small frame
  // needs no allocation while a large one does not pin its memory.
  void NextFrame(size_t keepCapacity = 64 * 1024) {
    complete_ = false;
    lengthHave_ = 0;
    expected_ = 0;
    frame_.clear();
    if (frame_.capacity() > keepCapacity) std::vector<uint8_t>().swap(frame_);
  }

  // The refusal text (kStreamFrameEmpty, kStreamFrameTooBig), or nullptr.
  const char* Error() const { return error_; }
  // True while part of a frame or of its length prefix has been taken but
  // the frame is not complete: an end of stream now cuts a frame.
  bool MidFrame() const { return !complete_ && error_ == nullptr && lengthHave_ > 0; }
  // The announced length of the frame being read; 0 before its prefix.
  size_t ExpectedLength() const { return expected_; }

 private:
  void StartFrame() {
    const uint32_t n = detail::LoadLE<uint32_t>(lengthBytes_);
    if (n == 0) {
      error_ = kStreamFrameEmpty;
    } else if (n > max_) {
      error_ = kStreamFrameTooBig;
    } else {
      expected_ = n;
      // Reserve only a little up front; the vector grows as bytes come.
      frame_.reserve(std::min<size_t>(n, 4096));
    }
  }

  size_t max_;
  uint8_t lengthBytes_[kStreamLengthSize] = {};
  size_t lengthHave_ = 0;
  size_t expected_ = 0;
  bool complete_ = false;
  const char* error_ = nullptr;
  std::vector<uint8_t> frame_;
};

}  // namespace Corvane::Ostrel::Cmf
