// Who owns the settings store's files (internal to the common library).
//
// The store normally lives in a folder that belongs to the service account
// (/var/lib/ostrel, owned by ostrel). A tool or a host started as root in
// that folder would otherwise leave the database and SQLite's -wal and -shm
// files owned by root, and the service would then find its own store
// read-only. So opening, when the process runs as root and the folder
// belongs to another account, creates the database for the folder's owner
// and group and hands over every one of the three files that root owns;
// SQLite's own files are handed over again once it has made them.
//
// In such a folder a name that is a symbolic link, no regular file or a file
// with more than one name is refused, not followed: the folder's owner
// cannot make root write to, or give it, a file from elsewhere.
#pragma once

#include <string>

namespace Corvane::Ostrel::Common::store {

// The database at `path`, its -wal and -shm, as the folder's owner keeps
// them (see above). `create`: make the database file when it is missing.
// Does nothing unless running as root in a folder of another account.
// Throws store::Error naming the file when one is refused or cannot be
// handed over.
void KeepWithFolderOwner(const std::string& path, bool create);

// Why this process cannot write the database at `path`: the first of the
// folder, the database, its -wal and -shm that it may not write, with the
// file's owner and the command that mends it. Empty when none is found.
std::string WriteObstacle(const std::string& path);

}  // namespace Corvane::Ostrel::Common::store
