#include "cpuwide.h"

namespace wendrel {

namespace {

bool askcpu() {
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
  // The compiler's own check also asks the system (XGETBV) whether it
  // saves the AVX registers: a CPU that has AVX2 under a system that does
  // not would fault on the first wide instruction.
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("bmi") && __builtin_cpu_supports("bmi2");
#else
  return false;
#endif
}

const bool cpuhaswide = askcpu();
bool narrowonly = false;

}  // namespace

bool widecpu() { return cpuhaswide && !narrowonly; }

bool setnarrow(bool narrow) {
  const bool old = narrowonly;
  narrowonly = narrow;
  return old;
}

}  // namespace wendrel
