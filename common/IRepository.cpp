#include <ostrel/IRepository.h>

namespace Corvane::Ostrel {

IRepository::~IRepository() = default;

}  // namespace Corvane::Ostrel
