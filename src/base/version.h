// The version that the dump header and the report's frame lines carry.
// CMakeLists.txt reads the project version from this line.
#ifndef WENDREL_VERSION_H
#define WENDREL_VERSION_H

namespace wendrel {

inline constexpr char kversion[] = "3.1.1";

}  // namespace wendrel

#endif
