// Compiled as a unit of the counting layer is: it must not build, because
// counting sees nothing of the publishing above it.
#include "rank.h"
