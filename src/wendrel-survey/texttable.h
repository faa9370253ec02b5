// Tables for people on a terminal: columns padded to line up, numbers
// to the right, text to the left, the last column unpadded.
#ifndef WENDREL_TEXTTABLE_H
#define WENDREL_TEXTTABLE_H

#include <string>
#include <vector>

#include "outbuf.h"

namespace wendrel {

struct texttable {
  std::vector<std::string> heads;
  std::vector<bool> numeric;  // per column: aligned to the right
  std::vector<std::vector<std::string>> rows;
};

// Writes the header and the rows, columns two spaces apart, each cell
// escaped by termescape() (escape.h). Widths count
// bytes, so a name that is not ASCII may stand a little out of line.
void writetexttable(outbuf* o, const texttable& t);

}  // namespace wendrel

#endif
