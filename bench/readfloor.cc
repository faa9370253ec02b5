// The floor: read standard input in 1 MiB blocks and find every newline
// with memchr, doing nothing else. Prints the line count.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <vector>

int main() {
  std::vector<char> buf(1 << 20);
  long lines = 0;
  for (;;) {
    ssize_t n = ::read(0, buf.data(), buf.size());
    if (n <= 0) break;
    const char* p = buf.data();
    const char* end = p + n;
    while ((p = static_cast<const char*>(std::memchr(p, '\n', static_cast<size_t>(end - p)))) != nullptr) {
      lines++;
      p++;
    }
  }
  std::printf("%ld\n", lines);
  return 0;
}
