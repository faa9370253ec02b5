// Writes a seeded, realistic corpus of Path lines to standard output.
//
//   gencorpus LINES [SEED [SITES]]
//
// Sites form a feed tree under a backbone of hubs, so hubs have hundreds
// to a thousand links; the originating site of an article is drawn with
// Zipf-like popularity; paths have 4 to 20 names and about 130 bytes, and
// nine lines in ten carry the "Path: " prefix.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

namespace {

const char* syllables[] = {"ba", "cor", "den", "fa", "gru", "hol", "ix", "ja", "kel", "lu", "mo", "nor",
                           "pa", "qua", "ri", "sen", "tor", "ul", "ve", "wa", "xe", "yo", "zen", "tri"};
const char* domains[] = {"edu", "com", "net", "org", "de", "uk", "fr", "nl", "se", "ca", "au", "jp"};
const char* prefixes[] = {"news.", "news.cs.", "usenet.", "nntp.", "", "", "feed.", "netnews."};

std::string word(std::mt19937_64& r) {
  std::string w;
  int n = 2 + static_cast<int>(r() % 3);
  for (int i = 0; i < n; i++) w += syllables[r() % (sizeof syllables / sizeof *syllables)];
  return w;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fputs("usage: gencorpus LINES [SEED [SITES]]\n", stderr);
    return 2;
  }
  long lines = std::atol(argv[1]);
  uint64_t seed = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 1993;
  int nsite = argc > 3 ? std::atoi(argv[3]) : 40000;
  constexpr int khubs = 60;
  if (nsite < khubs * 2) nsite = khubs * 2;
  std::mt19937_64 r(seed);

  std::vector<std::string> name(nsite);
  for (int i = 0; i < nsite; i++) {
    if (i < khubs) {
      name[i] = i % 3 == 0 ? word(r) : "news." + word(r) + "." + domains[r() % 3];
    } else {
      name[i] = std::string(prefixes[r() % 8]) + word(r) + "." + domains[r() % 12];
      if (r() % 4 == 0) name[i] = word(r) + "." + name[i];
    }
  }
  // Each site is fed by a hub or by an earlier site, which makes a tree
  // whose top is the backbone.
  std::vector<int> parent(nsite, -1);
  for (int i = khubs; i < nsite; i++)
    parent[i] = (r() % 100 < 35 || i < khubs * 4) ? static_cast<int>(r() % khubs) : khubs + static_cast<int>(r() % (i - khubs));

  std::vector<double> weight(nsite);
  for (int i = 0; i < nsite; i++) weight[i] = 1.0 / std::pow(1.0 + static_cast<double>((i * 7919L) % nsite), 0.9);
  std::discrete_distribution<int> origin(weight.begin(), weight.end());

  const std::string local = "news.local.example.net";
  const std::string feeds[] = {"feed1.local.example.net", "feed2.local.example.net"};
  std::string out;
  out.reserve(1 << 20);
  std::vector<int> chain;
  for (long n = 0; n < lines; n++) {
    int s = origin(r);
    chain.clear();
    for (int p = s; p >= 0 && chain.size() < 14; p = parent[p]) chain.push_back(p);
    // From the top of the chain to the local site: a few backbone hops.
    int hops = static_cast<int>(r() % 4);
    for (int h = 0; (h < hops || chain.size() < 2) && chain.size() < 16; h++) chain.push_back(static_cast<int>(r() % khubs));
    if (r() % 10 < 9) out += "Path: ";
    out += local;
    if (r() % 2) out += "!" + feeds[r() % 2];
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
      out += '!';
      out += name[*it];
    }
    out += "!";
    out += r() % 3 == 0 ? "news" : "user" + std::to_string(r() % 5000);
    out += '\n';
    if (out.size() > (1 << 20) - 4096) {
      std::fwrite(out.data(), 1, out.size(), stdout);
      out.clear();
    }
  }
  std::fwrite(out.data(), 1, out.size(), stdout);
  return std::ferror(stdout) ? 1 : 0;
}
