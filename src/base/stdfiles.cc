#include "stdfiles.h"

#include <fcntl.h>
#include <unistd.h>

namespace wendrel {

void openstdfiles() {
  // open() takes the lowest free descriptor, which is the closed one.
  for (int fd = 0; fd <= 2; fd++)
    if (::fcntl(fd, F_GETFD) == -1) ::open("/dev/null", O_RDWR);
}

}  // namespace wendrel
