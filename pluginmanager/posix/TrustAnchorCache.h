// Trust anchors, parsed once and kept until their files change.
//
// Parsing the PEM files costs more than verifying a small file's signature,
// so the parsed store is kept and reused for as long as every file it was
// read from keeps its identity, size and modification time (and a directory
// lists the same files). A file modified so recently that a further change
// within the file system's timestamp granularity would not show is not
// trusted to stay unchanged: such a store is parsed again on the next use.
//
// One set is kept for the process (the last location used). Any thread; the
// lock is never held while a file is parsed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "common/openssl/OpenSslHandles.h"

namespace Corvane::Ostrel::PGM::trust {

// A store of the anchors at `location` (a PEM file or a directory of them),
// shared with the kept set; *count is how many certificates it holds and
// *generation names this parse of them (no other parse has the same). Null
// only when no store can be allocated.
OpenSsl::StorePtr AnchorStore(const std::string& location, std::size_t* count,
                              std::uint64_t* generation);

}  // namespace Corvane::Ostrel::PGM::trust
