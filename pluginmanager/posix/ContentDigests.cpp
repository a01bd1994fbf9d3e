#include "pluginmanager/posix/ContentDigests.h"

#include <openssl/evp.h>

#include <memory>

#include "common/openssl/OpenSslHandles.h"

namespace Corvane::Ostrel::PGM::trust {

DigestChain::~DigestChain() {
  BIO* b = chain_;
  while (b != nullptr && b != sink_) {
    BIO* next = BIO_pop(b);
    BIO_free(b);
    b = next;
  }
}

BIO* MakeDigestChain(const std::vector<int>& types, BIO* sink) {
  BIO* head = sink;
  for (auto type = types.rbegin(); type != types.rend(); ++type) {
    const EVP_MD* md = EVP_get_digestbynid(*type);
    BIO* digest = md != nullptr ? BIO_new(BIO_f_md()) : nullptr;
    if (digest == nullptr || BIO_set_md(digest, md) != 1) {
      BIO_free(digest);
      DigestChain partial(head, sink);  // frees what was built
      return nullptr;
    }
    head = BIO_push(digest, head);
  }
  return head;
}

std::size_t DigestCount(const DigestChain& chain) {
  std::size_t count = 0;
  for (BIO* b = chain.get(); b != nullptr && b != chain.sink(); b = BIO_next(b)) ++count;
  return count;
}

bool ReadDigests(const DigestChain& chain, std::vector<int>* types, std::vector<Digest>* values) {
  for (BIO* b = chain.get(); b != nullptr && b != chain.sink(); b = BIO_next(b)) {
    EVP_MD_CTX* context = nullptr;
    if (BIO_get_md_ctx(b, &context) != 1 || context == nullptr) return false;
    std::unique_ptr<EVP_MD_CTX, OpenSsl::Deleter<EVP_MD_CTX_free>> copy(EVP_MD_CTX_new());
    unsigned char value[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (!copy || EVP_MD_CTX_copy_ex(copy.get(), context) != 1 ||
        EVP_DigestFinal_ex(copy.get(), value, &size) != 1) {
      return false;
    }
    types->push_back(EVP_MD_get_type(EVP_MD_CTX_get0_md(context)));
    values->emplace_back(value, value + size);
  }
  return true;
}

}  // namespace Corvane::Ostrel::PGM::trust
