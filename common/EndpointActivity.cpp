// The batch of tracked-endpoint changes the activity monitor collects between
// two writes, folded as it grows (see DevKeyReader.h).
#include <ostrel/DevKeyReader.h>

namespace Corvane::Ostrel::Common {

void EndpointActivity::Track(const std::wstring& name) {
  ++registrations_;
  const auto last = last_.find(name);
  if (last != last_.end()) {
    Change& change = changes_[last->second];
    // Changes of other names in between touch other rows, so folding into
    // this change gives the same result.
    if (change.kind == Kind::kTrack || change.kind == Kind::kRetrack) return;
    if (change.kind == Kind::kUntrack) {
      change.kind = Kind::kRetrack;
      return;
    }
  }
  last_[name] = changes_.size();
  changes_.push_back({Kind::kTrack, name, {}, 0});
}

void EndpointActivity::Untrack(const std::wstring& name) {
  ++registrations_;
  const auto last = last_.find(name);
  if (last != last_.end() && changes_[last->second].kind != Kind::kCount) {
    // Whatever registration change came before, the name ends untracked.
    changes_[last->second].kind = Kind::kUntrack;
    return;
  }
  last_[name] = changes_.size();
  changes_.push_back({Kind::kUntrack, name, {}, 0});
}

void EndpointActivity::Count(const std::wstring& name, const std::string& day) {
  ++uses_;
  const auto last = last_.find(name);
  if (last != last_.end()) {
    Change& change = changes_[last->second];
    if (change.kind == Kind::kCount && change.day == day) {
      ++change.uses;
      return;
    }
  }
  last_[name] = changes_.size();
  changes_.push_back({Kind::kCount, name, day, 1});
}

void EndpointActivity::Clear() {
  changes_.clear();
  last_.clear();
  uses_ = 0;
  registrations_ = 0;
}

}  // namespace Corvane::Ostrel::Common
