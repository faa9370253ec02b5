// The plain way to count: std::getline and std::unordered_map keyed by
// std::string. It drops "Path: " and the final name, counts every name
// and every pair of differing neighbours (a run of '!' is one separator).
// With an argument it prints its counts, sorted, as "name count" and
// "from>to count" lines, to check wendrel's dump against.
#include <algorithm>
#include <iostream>
#include <string>
#include <unordered_map>
#include <vector>

int main(int argc, char**) {
  std::ios::sync_with_stdio(false);
  std::unordered_map<std::string, long> sites;
  std::unordered_map<std::string, long> links;
  long articles = 0;
  std::string line;
  while (std::getline(std::cin, line)) {
    articles++;
    size_t start = line.compare(0, 6, "Path: ") == 0 ? 6 : 0;
    size_t ws = line.find_first_of(" \t\r\v\f", start);
    if (ws == std::string::npos) ws = line.size();
    size_t last = line.rfind('!', ws);
    if (last == std::string::npos || last < start || last == start) continue;
    std::string prev;
    bool first = true, haveprev = false;
    size_t p = start;
    while (p < last) {
      size_t e = line.find('!', p);
      if (e == std::string::npos || e > last) e = last;
      std::string name = line.substr(p, e - p);
      bool skip = name.empty() && !first;
      first = false;
      if (!skip) {
        if (name.size() > 127) break;
        sites[name]++;
        if (haveprev && prev != name) links[prev + ">" + name]++;
        prev = name;
        haveprev = true;
      }
      p = e + 1;
    }
  }
  if (argc > 1) {
    std::vector<std::string> out;
    for (const auto& [k, v] : sites) out.push_back(k + " " + std::to_string(v));
    for (const auto& [k, v] : links) out.push_back(k + " " + std::to_string(v));
    std::sort(out.begin(), out.end());
    for (const auto& l : out) std::cout << l << '\n';
  } else {
    std::cout << articles << " articles, " << sites.size() << " sites, " << links.size() << " links\n";
  }
  return 0;
}
