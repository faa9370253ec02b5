// Compiled as a unit of the publishing kit is: it must not build, because
// the kit, which the survey links alone, sees nothing of the site graph.
#include "sitegraph.h"
