// The three standard descriptors a program relies on.
#ifndef WENDREL_STDFILES_H
#define WENDREL_STDFILES_H

namespace wendrel {

// Opens /dev/null on each of standard input, output and error that the
// caller left closed. Call first thing in main: a closed standard
// descriptor is handed to the next file opened, and then a dump would be
// read from the directory's lock, messages would land in the dump, or a
// child's pipe would be taken for its standard input.
void openstdfiles();

}  // namespace wendrel

#endif
