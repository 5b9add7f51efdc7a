// The online copy of the store: SQLite's backup interface reading one
// snapshot of the write-ahead log, so a host keeps committing meanwhile.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <thread>

#include "store/store.h"
#include "store/store_internal.h"

namespace morvelin {
namespace {

namespace fs = std::filesystem;

// Pages copied per step; between steps nothing waits, but a step is the
// unit in which an error shows up.
constexpr int kPagesPerStep = 4096;

// The operating system's reason when SQLite saw one ("No space left on
// device", "File too large"), which says more than "disk I/O error".
std::string reasonOf(sqlite3* db) {
  const int err = sqlite3_system_errno(db);
  if (err != 0) return std::strerror(err);
  return sqlite3_errmsg(db);
}

bool syncPath(const std::string& path, int flags) {
  const int fd = ::open(path.c_str(), flags | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::fsync(fd) == 0;
  ::close(fd);
  return ok;
}

// The temporary file: removed on every way out unless renamed.
struct TempFile {
  std::string path;
  sqlite3* db = nullptr;
  ~TempFile() {
    if (db != nullptr) sqlite3_close(db);
    if (!path.empty()) ::unlink(path.c_str());
  }
};

}  // namespace

Expected<Checkpoint> BackupStore(const std::string& db, const std::string& target) {
  struct stat st {};
  if (::stat(db.c_str(), &st) != 0) return Error{"there is no record store there"};
  // Renaming the copy over the live file would pull the store from under
  // the running host.
  struct stat existing {};
  if (::stat(target.c_str(), &existing) == 0 && existing.st_dev == st.st_dev &&
      existing.st_ino == st.st_ino) {
    return Error{"that is the record store itself"};
  }

  auto source = Conn::OpenReadOnly(db);
  if (!source) return Error{"can't read " + db + ": " + source.error()};
  Conn& src = **source;
  // The first read pins the snapshot that the copy and its fingerprint
  // share; in write-ahead-log mode writers go on committing after it.
  if (!src.run("begin")) return Error{"can't read " + db + ": " + src.errmsg()};
  {
    Stmt pin = src.cached("select count(*) from sqlite_schema");
    if (pin.step() != SQLITE_ROW) return Error{"can't read " + db + ": " + src.errmsg()};
  }

  fs::path folder = fs::path(target).parent_path();
  if (folder.empty()) folder = ".";
  TempFile temp;
  {
    std::string pattern = (folder / ("." + fs::path(target).filename().string() + ".XXXXXX")).string();
    const int fd = ::mkstemp(pattern.data());
    if (fd < 0) return Error{std::strerror(errno)};
    ::close(fd);
    temp.path = pattern;
  }
  if (sqlite3_open_v2(temp.path.c_str(), &temp.db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX,
                      nullptr) != SQLITE_OK) {
    return Error{temp.db ? reasonOf(temp.db) : "can't open the copy"};
  }
  // The copy is made durable once, at the end; a journal would only double
  // its writes, and a crash leaves nothing under the target name anyway.
  sqlite3_exec(temp.db, "pragma journal_mode=off; pragma synchronous=off", nullptr, nullptr,
               nullptr);

  sqlite3_backup* backup = sqlite3_backup_init(temp.db, "main", src.db(), "main");
  if (backup == nullptr) return Error{reasonOf(temp.db)};
  int rc;
  while ((rc = sqlite3_backup_step(backup, kPagesPerStep)) == SQLITE_OK || rc == SQLITE_BUSY ||
         rc == SQLITE_LOCKED) {
    if (rc != SQLITE_OK) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  sqlite3_backup_finish(backup);
  if (rc != SQLITE_DONE) {
    // Both ends' reasons: a failed write is the copy's, a failed read the store's.
    const std::string reason = sqlite3_errcode(temp.db) != SQLITE_OK ? reasonOf(temp.db)
                                                                      : reasonOf(src.db());
    return Error{reason};
  }
  Checkpoint fingerprint = fingerprintIn(src);
  src.run("commit");

  if (sqlite3_close(temp.db) != SQLITE_OK) return Error{reasonOf(temp.db)};
  temp.db = nullptr;
  if (!syncPath(temp.path, O_RDONLY)) return Error{std::strerror(errno)};
  if (::rename(temp.path.c_str(), target.c_str()) != 0) return Error{std::strerror(errno)};
  temp.path.clear();
  // The rename lasts through a power cut only once the folder is on disk.
  syncPath(folder.string(), O_RDONLY | O_DIRECTORY);
  return fingerprint;
}

}  // namespace morvelin
