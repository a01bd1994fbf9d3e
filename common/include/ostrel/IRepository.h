// IRepository: a small key-value store for data the common library keeps on
// behalf of its callers (the trusted-certificate list keeps the JSON text it
// was built from under kTrustedCertificatesKey).
//
// Implementations must be safe to call from several threads. Values are
// opaque bytes; keys are short ASCII names.
#pragma once

#include <string>

#include <ostrel/OstrelExport.h>

namespace Corvane::Ostrel {

class OSTREL_COMMON_EXPORT IRepository {
 public:
  virtual ~IRepository();

  // Stores `value` under `key`, replacing what was there.
  virtual void Store(const std::string& key, const std::string& value) = 0;
  // Copies the value of `key` into *value and returns true, or returns false
  // (and leaves *value alone) when the key is absent. `value` is not null.
  virtual bool Retrieve(const std::string& key, std::string* value) const = 0;
  // Removes `key`; removing an absent key is not an error.
  virtual void Erase(const std::string& key) = 0;
};

}  // namespace Corvane::Ostrel
