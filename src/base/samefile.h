// Whether two names stand for the same data: the same file, or two files
// that hold the same bytes.
#ifndef WENDREL_SAMEFILE_H
#define WENDREL_SAMEFILE_H

#include <string>

namespace wendrel {

// How `a` and `b` compare; "-" names standard input.
enum class sameness {
  different,  // or not to be told apart: one cannot be looked at
  samefile,   // one file under two names (a link, "-" and /dev/stdin, a name given twice)
  samebytes,  // two regular files, not empty, of the same length and the same bytes
};

// Looks at both names: their device and inode, and for two regular files
// of the same length, their bytes (read once, never written). A name that
// cannot be looked at or read is taken as different: whoever reads it
// later says why it cannot.
sameness comparefiles(const std::string& a, const std::string& b);

}  // namespace wendrel

#endif
