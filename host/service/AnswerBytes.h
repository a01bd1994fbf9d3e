// The body of an answer on its way to a client: either text the host made
// itself (an error, the status page, a test's answer) or the bytes of a
// capability's answer left where they arrived, in the ZeroMQ message that
// carried the answer. The message then travels with the body, from the
// dispatcher's thread to the I/O thread that writes it, and is let go only
// when the body is, after the write: no copy of the body is made, and no
// new memory is touched for it.
//
// The gateway makes it a Boost.Beast body type, so a response holds it as
// it would hold a string, and the serializer writes from it in place.
//
// Threads: a value is used by one thread at a time; it may move between
// threads. A message given to it is owned by it alone (nothing else may
// change or free the message's bytes meanwhile).
#pragma once

#include <zmq.hpp>

#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

namespace Corvane::Ostrel::Host {

class AnswerBytes {
 public:
  AnswerBytes() = default;
  // NOLINTNEXTLINE(google-explicit-constructor): a string is a body
  AnswerBytes(std::string text) : text_(std::move(text)) {}
  AnswerBytes(const char* text) : text_(text) {}  // NOLINT(google-explicit-constructor)

  // A moved-from value is empty.
  AnswerBytes(AnswerBytes&& other) noexcept { *this = std::move(other); }
  AnswerBytes& operator=(AnswerBytes&& other) noexcept {
    if (this == &other) return *this;
    text_ = std::move(other.text_);
    other.text_.clear();
    frame_ = std::move(other.frame_);
    offset_ = std::exchange(other.offset_, 0);
    size_ = std::exchange(other.size_, 0);
    inFrame_ = std::exchange(other.inFrame_, false);
    return *this;
  }
  AnswerBytes(const AnswerBytes&) = delete;
  AnswerBytes& operator=(const AnswerBytes&) = delete;
  ~AnswerBytes() = default;

  AnswerBytes& operator=(std::string text) {
    text_ = std::move(text);
    frame_.rebuild(0);
    inFrame_ = false;
    return *this;
  }
  AnswerBytes& operator=(const char* text) { return *this = std::string(text); }

  // The `bytes` of `frame` (a view into it) as the body; the frame is held
  // from now on. Throws std::out_of_range when `bytes` is not inside it.
  void Adopt(zmq::message_t frame, std::string_view bytes) {
    const char* begin = static_cast<const char*>(frame.data());
    const size_t frameSize = frame.size();
    const auto offset = static_cast<size_t>(bytes.data() - begin);
    if (bytes.data() < begin || offset > frameSize || bytes.size() > frameSize - offset) {
      throw std::out_of_range("body outside its frame");
    }
    text_.clear();
    frame_ = std::move(frame);
    // An offset, not a pointer: a short message keeps its bytes inside the
    // message object itself, so they move with it.
    offset_ = offset;
    size_ = bytes.size();
    inFrame_ = true;
  }

  std::string_view View() const {
    if (!inFrame_) return text_;
    return std::string_view(static_cast<const char*>(frame_.data()) + offset_, size_);
  }
  size_t size() const { return inFrame_ ? size_ : text_.size(); }
  bool empty() const { return size() == 0; }
  // Lets go of the text or the frame.
  void clear() { *this = std::string(); }

  bool operator==(std::string_view other) const { return View() == other; }
  bool operator!=(std::string_view other) const { return View() != other; }

 private:
  std::string text_;
  zmq::message_t frame_;
  size_t offset_ = 0;
  size_t size_ = 0;
  bool inFrame_ = false;
};

}  // namespace Corvane::Ostrel::Host
