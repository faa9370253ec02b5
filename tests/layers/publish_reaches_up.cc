// Compiled as a unit of the publishing layer is: it must not build,
// because publishing sees nothing of the survey built on it.
#include "surveydb.h"
