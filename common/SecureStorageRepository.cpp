/*
 * Keeps string values by key in memory behind one mutex, and overwrites a value's bytes before it
 * is replaced, erased or destroyed with the repository.
 */
#include <ostrel/SecureStorageRepository.h>

#include <openssl/crypto.h>

namespace Corvane::Ostrel {
namespace {

// The cleanse must precede clear(), which sets the size to 0; unlike a plain memset, the compiler
// does not optimise it away.
void Wipe(std::string* value) {
  if (!value->empty()) OPENSSL_cleanse(value->data(), value->size());
  value->clear();
}

}  // namespace

SecureStorageRepository::SecureStorageRepository() = default;

SecureStorageRepository::~SecureStorageRepository() {
  Ostrel::MutexLock lock(mutex_);
  for (auto& entry : values_) Wipe(&entry.second);
}

void SecureStorageRepository::Store(const std::string& key, const std::string& value) {
  Ostrel::MutexLock lock(mutex_);
  auto it = values_.find(key);
  if (it == values_.end()) {
    values_.emplace(key, value);
    return;
  }
  // Wipe the old bytes before the string's buffer is reused or freed.
  Wipe(&it->second);
  it->second = value;
}

// On a missing key *value is left untouched; on success the caller owns a copy that no wipe here
// reaches.
bool SecureStorageRepository::Retrieve(const std::string& key, std::string* value) const {
  Ostrel::MutexLock lock(mutex_);
  auto it = values_.find(key);
  if (it == values_.end()) return false;
  *value = it->second;
  return true;
}

void SecureStorageRepository::Erase(const std::string& key) {
  Ostrel::MutexLock lock(mutex_);
  auto it = values_.find(key);
  if (it == values_.end()) return;
  Wipe(&it->second);
  values_.erase(it);
}

}  // namespace Corvane::Ostrel
