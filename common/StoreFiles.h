// The settings store's files as the operating system sees them (internal to
// the common library): where the store lives by default, the folder that
// holds it, and the checks made on the database and its -wal and -shm each
// time a connection is opened. One implementation per platform
// (posix/StoreFiles.cpp, win32/StoreFiles.cpp) behind the same contract:
//
// Linux. The store normally lives in a folder that belongs to the service
// account (/var/lib/ostrel, owned by ostrel). A tool or a host started as
// root in that folder would otherwise leave the database and SQLite's -wal
// and -shm files owned by root, and the service would then find its own
// store read-only. So opening, when the process runs as root and the folder
// belongs to another account, creates the database for the folder's owner
// and group and hands over every one of the three files that root owns;
// SQLite's own files are handed over again once it has made them. In such a
// folder a name that is a symbolic link, no regular file or a file with
// more than one name is refused, not followed: the folder's owner cannot
// make root write to, or give it, a file from elsewhere.
//
// Windows. The store lives in %ProgramData%\Ostrel. Files there inherit
// the folder's rights, so nothing is handed over; instead the folder is
// made with rights of its own (full control for SYSTEM, the administrators
// and the account that makes it, reading for the machine's users, writing
// for nobody else, nothing inherited from ProgramData, whose users may add
// files), and every opening refuses a folder that lets anyone else write,
// take ownership or change its rights, and a database, -wal or -shm that
// is a link or another reparse point, no regular file, or a file with more
// than one name.
#pragma once

#include <string>

namespace Corvane::Ostrel::Common::store {

// The store's path when neither an override nor OSTREL_REGISTRY names one
// (DevKeyReader::DefaultDatabasePath). Empty when the system cannot tell.
std::string DefaultPath();

// Makes the folder that holds the database at `path` when it is missing
// (one level: its parent must exist). Throws store::Error naming the folder
// when it can be neither found nor made.
void EnsureFolder(const std::string& path);

// The checks and hand-overs above for the database at `path`, its -wal and
// -shm. `create`: make the database file when it is missing, where the
// platform needs it made before SQLite makes it. Throws store::Error naming
// the file or folder when one is refused or cannot be handed over.
void CheckStoreFiles(const std::string& path, bool create);

// Why this process cannot write the database at `path`: the first of the
// folder, the database, its -wal and -shm that it may not write, with the
// file's owner or the account refused and the command that mends it. Empty
// when none is found.
std::string WriteObstacle(const std::string& path);

}  // namespace Corvane::Ostrel::Common::store
