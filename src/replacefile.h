// Replacing a file without ever leaving it half written: the new contents
// go to a temporary file in the same directory, which is synced and then
// renamed over the old file, so that a reader (or a crash) sees either the
// whole old file or the whole new one.
#ifndef WENDREL_REPLACEFILE_H
#define WENDREL_REPLACEFILE_H

#include <string>

namespace wendrel {

struct replacement {
  std::string path;  // the file to replace
  std::string temp;  // the temporary file the new contents go to
  int fd = -1;       // open for writing on temp
};

// Creates the temporary file "<path>.XXXXXX" for writing. It gets the mode
// of the file it will replace, or, when there is none, 0666 less the
// umask: the mode a file created in its place would have had. Until
// commitreplace() or abandonreplace(), a signal that ends the process
// (hangup, interrupt, quit, terminate) first removes the temporary file;
// a signal the caller ignores stays ignored. Returns false, with errno
// set and nothing left behind, when the file cannot be created.
bool beginreplace(replacement* r, const std::string& path);

// Syncs and closes the temporary file and renames it over the file. On
// success returns nullptr. On failure removes the temporary file, leaves
// the old file as it was, and returns the step that failed ("fsync",
// "close" or "rename") with errno set.
const char* commitreplace(replacement* r);

// Closes and removes the temporary file; the old file stays as it was.
// Keeps errno.
void abandonreplace(replacement* r);

// Gives the bytes of `path` a second name, "<path>.bad" (replacing an
// older one), so that a later replacement of `path` leaves them there.
// Returns false with errno set when the link cannot be made.
bool keepcopy(const std::string& path, std::string* kept);

}  // namespace wendrel

#endif
