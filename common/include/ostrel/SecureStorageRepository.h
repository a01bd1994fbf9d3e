// SecureStorageRepository: the default IRepository, an in-memory store whose
// values never leave the process and are wiped (overwritten with zeros
// before the memory is freed) when replaced, erased or destroyed.
//
// Thread-safe: every operation takes the object's lock. Not copyable.
#pragma once

#include <map>
#include <string>

#include <ostrel/IRepository.h>
#include <ostrel/OstrelExport.h>
#include <ostrel/ThreadAnnotations.h>

namespace Corvane::Ostrel {

class OSTREL_COMMON_EXPORT SecureStorageRepository : public IRepository {
 public:
  SecureStorageRepository();
  ~SecureStorageRepository() override;
  SecureStorageRepository(const SecureStorageRepository&) = delete;
  SecureStorageRepository& operator=(const SecureStorageRepository&) = delete;

  void Store(const std::string& key, const std::string& value) override;
  bool Retrieve(const std::string& key, std::string* value) const override;
  void Erase(const std::string& key) override;

 private:
  mutable Ostrel::Mutex mutex_;
  std::map<std::string, std::string> values_ OSTREL_GUARDED_BY(mutex_);
};

}  // namespace Corvane::Ostrel
