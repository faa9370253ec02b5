// Compiled as a unit of the base layer is: it must not build, because
// base sees nothing of the site graph above it.
#include "sitegraph.h"
