// Whether this machine runs the code that some hot loops keep in a second
// build for wider instructions (AVX2 with BMI1 and BMI2 on x86-64), as one
// seam: such code is chosen at run time, so that one program runs on any
// x86-64 and takes the wider instructions where they are.
#ifndef WENDREL_CPUWIDE_H
#define WENDREL_CPUWIDE_H

namespace wendrel {

// True when the CPU has AVX2, BMI1 and BMI2 and the system keeps the AVX
// registers, unless the seam below holds the narrow code in force. The
// CPU is asked once; after that this is one load.
bool widecpu();

// Seam: with `narrow`, widecpu() says false whatever the CPU, so that a
// test runs the baseline code to hold the wide code against it. Returns
// the setting it replaced. runcontext.h sets it with the other seams.
bool setnarrow(bool narrow);

}  // namespace wendrel

#endif
