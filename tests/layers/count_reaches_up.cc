// Compiled as a unit of the counting layer is: it must not build, because
// counting sees nothing of the publishing above it. The counting pool's
// headers come first, so that they are seen to build with the layer's own
// usage requirements and to reach no higher themselves.
#include "countpool.h"
#include "countsource.h"
#include "workqueue.h"
#include "rank.h"
