// Times writing and reading back a large dump against merely reading its
// bytes.
//
//   dumpbench [SITES [LINKS_PER_SITE [DIR [keep]]]]     (default 1000000 2 /tmp)
//
// With "keep", the dump stays as DIR/dumpbench.dump.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "dumpplace.h"
#include "sitegraph.h"

using namespace wendrel;

namespace {

// Builds a synthetic graph in memory, writes it to a file, reads that file once as raw bytes and
// once through the dump reader, then prints the time of each stage. One graph serves both ends: it
// is emptied between writing and reading, so the stages must run in this order. The raw read sets
// the floor that the dump reader's time is divided by.
double since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
  long n = argc > 1 ? std::atol(argv[1]) : 1000000;
  long per = argc > 2 ? std::atol(argv[2]) : 2;
  std::string dir = argc > 3 ? argv[3] : "/tmp";
  std::string name = dir + "/dumpbench.dump";
  bool keep = argc > 4 && std::string(argv[4]) == "keep";

  auto t0 = std::chrono::steady_clock::now();
  graphptr owned = makegraph(1000000000);
  graph* g = owned.get();
  std::vector<site*> sites;
  sites.reserve(static_cast<size_t>(n));
  for (long i = 0; i < n; i++) {
    std::string s = "site" + std::to_string(i) + ".news.example.net";
    sites.push_back(lookupsite(g, s.data(), s.size(), namekey(s.data(), s.size())));
    // Counts cycle through 1 to 1000, so none is zero and their digit lengths vary.
    sites.back()->count = i % 1000 + 1;
  }
  // The multiplier grows by 6 with k, which scatters targets: with the defaults, site 1 links to
  // sites 8 and 15, with counts 2 and 3. The modulo keeps each index below n.
  for (long i = 0; i < n; i++)
    for (long k = 0; k < per; k++) findlink(g, sites[i], sites[(i * (7 + 6 * k) + 1 + k) % n])->count = (i + k) % 5 + 1;
  g->narticles = n;
  double build = since(t0);

  t0 = std::chrono::steady_clock::now();
  writedumpfile(g, name.c_str());
  double write = since(t0);

  t0 = std::chrono::steady_clock::now();
  int fd = ::open(name.c_str(), O_RDONLY);
  std::vector<char> buf(1 << 20);
  long bytes = 0;
  for (ssize_t r; (r = ::read(fd, buf.data(), buf.size())) > 0;) bytes += r;
  ::close(fd);
  double floor = since(t0);

  // Emptying happens before the clock restarts, so its cost isn't charged to the reader. The
  // pointers in sites aren't used after this.
  initgraph(g, 1000000000);
  t0 = std::chrono::steady_clock::now();
  std::string err;
  int rc = readdumpfile(name.c_str(), nullptr, g, &err) ? 0 : -1;
  double read = since(t0);
  if (!keep) ::unlink(name.c_str());

  // The link total comes from the graph as read back, while the site total is the number
  // requested.
  std::printf("dump of %ld sites, %lld links: %.1f MB\n", n, static_cast<long long>(g->nlinks), bytes / 1e6);
  std::printf("build graph %.3f s\n", build);
  std::printf("write dump  %.3f s  (%.0f MB/s, incl. fsync)\n", write, bytes / 1e6 / write);
  std::printf("read bytes  %.3f s  (%.0f MB/s)\n", floor, bytes / 1e6 / floor);
  std::printf("read dump   %.3f s  (%.0f MB/s, %.1f x reading its bytes) %s\n", read, bytes / 1e6 / read, read / floor,
              rc == 0 ? "ok" : "FAILED");
  return rc == 0 ? 0 : 1;
}
