// Replacing a file without ever losing what it held: the new contents go
// to a temporary file beside it, which is synced and then renamed over the
// old file (and the directory synced), so that a reader or a crash sees
// either the whole old file or the whole new one. Also the lock that keeps
// two writers of one directory apart, and keeping a copy of a file that is
// about to be replaced.
#ifndef WENDREL_REPLACEFILE_H
#define WENDREL_REPLACEFILE_H

#include <cstddef>
#include <string>

#include "syncahead.h"

namespace wendrel {

// The file that `path` finally names: symbolic links are followed (a
// relative link from the directory it stands in) until a name that is not
// a link, or does not exist. `path` itself when it is no link.
std::string finaltarget(const std::string& path);

// What stands at `path` when something does that is not a regular file:
// "a directory", "a FIFO", "a character device", "a block device", "a
// socket" or "a special file"; nullptr for a regular file or nothing at
// all. A symbolic link is not followed (see finaltarget()).
const char* notregular(const std::string& path);

// The same words for the file type bits of `mode`; nullptr for a regular
// file.
const char* filetypename(unsigned mode);

// The directory part of `path` ("." for a bare name).
std::string dirof(const std::string& path);

// An exclusive advisory lock (flock) on a directory, held until unlocked
// or the process ends; the kernel releases it when its holder dies, so it
// never outlives a crashed run, and it leaves no file behind.
struct dirlock {
  int fd = -1;
};

// Takes the lock on directory `dir`, waiting for its holder if another
// process has it; before waiting, says once "warning: <what> is in use by
// another run; waiting". A directory that cannot be opened or locked gives
// "warning: cannot lock <dir>: <strerror>; runs are not kept apart" and
// false; the caller goes on without the lock.
bool lockdir(dirlock* l, const std::string& dir, const std::string& what);
void unlockdir(dirlock* l);

// Removes the temporary files that beginreplace() makes for `path` and a
// run that died (SIGKILL, power loss) left behind: names of exactly that
// form, nothing else. Only safe while holding the directory's lock.
void removedebris(const std::string& path);

// What a writer of `path` does first: lockdir() on the directory of the
// file `path` finally names, and with the lock held, removedebris() there.
// `what` names `path` in the waiting message. False without the lock.
bool writelock(dirlock* l, const std::string& path, const std::string& what);

struct replacement {
  std::string path;     // the file to replace (or to write in place)
  std::string temp;     // the temporary file; empty when writing in place
  int fd = -1;          // open for writing on temp, or on path in place
  bool inplace = false;
  // When set, flushing fd ahead while it is written (syncahead.h); the
  // commit or abandon ends it before fd is synced or closed, and a flush
  // ahead that failed fails the commit as its fsync.
  syncahead* ahead = nullptr;
};

// Creates the temporary file "<path>.wendrel-tmp-XXXXXX" for writing. It
// gets the mode of the regular file it will replace, or, when there is
// none (nothing, or something else: a directory, a device), 0666 less the
// umask (the mode a file created in its place would have had);
// the owner always keeps read and write. When the directory refuses a new
// file but `path` exists and may be written, and `inplace` allows it,
// opens `path` itself, as it is (see commitinplace()), after the warning
// "warning: cannot create a file in <dir> (<strerror>); <path> is
// rewritten in place, not atomically". Until commitreplace() or abandonreplace(), every signal
// whose default ends the process (and that the caller does not ignore)
// first removes the temporary file. Returns false, with "fopen: <strerror>"
// in *err and nothing left behind, when no file can be had.
bool beginreplace(replacement* r, const std::string& path, bool inplace, std::string* err);

// Syncs and closes the file and renames the temporary file over `path`,
// then syncs the directory so that the rename survives a power failure.
// In place, syncs and closes. Returns true on success. On failure removes
// the temporary file, leaves the old file as it was, and returns false
// with "<step>: <strerror>" in *err, the step being "fsync", "close" or
// "rename". With `beside` given, a rename the system refuses (EPERM,
// EACCES: another user's file in a sticky directory, say) puts the new
// file where commitbeside() would instead and its name in *beside (empty
// otherwise); the result is still the rename's failure.
bool commitreplace(replacement* r, std::string* err, std::string* beside = nullptr);

// Like commitreplace(), but gives the new file the first free name of
// "<path>.new", "<path>.new.1", ... instead of replacing `path`; the name
// goes to *name. Never replaces an existing file. A failure's step is
// "fsync", "close" or "link".
bool commitbeside(replacement* r, std::string* name, std::string* err);

// In place (r->inplace), what the file holds becomes the `len` bytes at
// `data`, without a full disk or a file size limit ever costing the old
// bytes: the file first grows to the new length by the bytes behind its
// old end (when that fails, it is cut back to its old length, as it was),
// and only then is the rest written over the old bytes and the file cut
// to the new length. Signals from outside wait until it is done. Then
// syncs and closes. Returns true, or false with "<step>: <strerror>" in
// *err, the step being "write", "fsync" or "close".
bool commitinplace(replacement* r, const char* data, size_t len, std::string* err);

// Closes and removes the temporary file; the old file stays as it was.
// Keeps errno.
void abandonreplace(replacement* r);

// Puts the bytes of `path` under the first free name of "<path>.bad",
// "<path>.bad.1", ..., so that a later replacement of `path` leaves them
// there and no earlier kept copy is touched: a hard link when the system
// allows one, else a copy (with the file's mode), written to a temporary
// file as beginreplace() makes it and named only once whole and synced. Returns true
// with the name in *kept; false when neither could be made, with what
// refused each in *err ("link: <strerror>; copy: [<step>: ]<strerror>").
bool keepcopy(const std::string& path, std::string* kept, std::string* err);

}  // namespace wendrel

#endif
