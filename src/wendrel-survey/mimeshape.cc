#include "mimeshape.h"

#include <cstring>
#include <vector>

namespace wendrel {

namespace {

// A Content-Type value longer than this is not read for its boundary.
constexpr size_t kmaxtypevalue = 8192;

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool startsnocase(std::string_view s, std::string_view p) {
  if (s.size() < p.size()) return false;
  for (size_t i = 0; i < p.size(); i++)
    if (lower(s[i]) != p[i]) return false;
  return true;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The boundary parameter of a multipart's Content-Type value; false when
// the value does not plainly hold exactly one (a comment, an encoded or a
// continued parameter, two of them), which makes every "--" line count.
bool boundaryof(std::string_view value, std::string* boundary) {
  if (value.find('(') != value.npos || value.find("=?") != value.npos) return false;
  bool found = false;
  size_t at = value.find(';');
  while (at != value.npos) {
    at++;
    size_t eq = value.find('=', at);
    size_t semi = value.find(';', at);
    if (eq == value.npos || (semi != value.npos && semi < eq)) {
      at = semi;
      continue;
    }
    std::string_view name = trim(value.substr(at, eq - at));
    at = eq + 1;
    while (at < value.size() && (value[at] == ' ' || value[at] == '\t')) at++;
    std::string v;
    if (at < value.size() && value[at] == '"') {
      for (at++; at < value.size() && value[at] != '"'; at++) {
        if (value[at] == '\\' && at + 1 < value.size()) at++;
        v.push_back(value[at]);
      }
      if (at >= value.size()) return false;
      at = value.find(';', at);
    } else {
      size_t end = value.find_first_of("; \t", at);
      v = std::string(value.substr(at, end == value.npos ? value.npos : end - at));
      at = value.find(';', at);
    }
    if (startsnocase(name, "boundary")) {
      if (name.size() != 8 || found || v.empty()) return false;
      *boundary = v;
      found = true;
    }
  }
  return found;
}

struct level {
  bool multipart = false;  // else an attached message, which no line ends
  bool unclear = false;  // a multipart whose boundary could not be read
  std::string boundary;
};

// What the header block of one part declares.
struct partheader {
  std::vector<std::string> types;  // its Content-Type fields' values
  bool current = false;            // the field being read (and folded) is one
  bool toolong = false;
  bool many = false;  // more than two: taken for a multipart of any boundary
};

}  // namespace

bool mimewithin(std::string_view bytes, size_t maxparts, size_t maxdepth, std::string* why) {
  std::vector<level> stack;
  size_t parts = 1;
  bool inheader = true;
  partheader h;

  // Ends a part's header block: a multipart or an attached message opens
  // a level below it.
  auto endheader = [&]() -> bool {
    inheader = false;
    // Of several Content-Type fields any may be the one GMime reads.
    bool multipart = false, message = false;
    std::string_view v;
    for (const std::string& t : h.types) {
      if (startsnocase(trim(t), "multipart/")) {
        multipart = true;
        v = trim(t);
      }
      message = message || startsnocase(trim(t), "message/");
    }
    multipart = multipart || h.many;
    message = message && !multipart;
    if (multipart || message) {
      level l;
      l.multipart = multipart;
      l.unclear = multipart && (h.many || h.types.size() > 1 || h.toolong || !boundaryof(v, &l.boundary));
      stack.push_back(std::move(l));
      if (stack.size() > maxdepth) {
        *why = "MIME parts nested more than " + std::to_string(maxdepth) + " deep";
        return false;
      }
      // An attached message is a part of its own, whose header follows.
      if (message) {
        parts++;
        inheader = true;
      }
    }
    h = partheader{};
    return true;
  };

  size_t at = 0;
  while (at < bytes.size()) {
    const char* nl = static_cast<const char*>(std::memchr(bytes.data() + at, '\n', bytes.size() - at));
    size_t end = nl == nullptr ? bytes.size() : static_cast<size_t>(nl - bytes.data());
    std::string_view line = bytes.substr(at, end - at);
    at = end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);

    // A boundary line of any open multipart ends what lies inside it, in
    // a header block as in a body.
    if (line.size() >= 2 && line[0] == '-' && line[1] == '-') {
      std::string_view rest = line.substr(2);
      size_t i = stack.size();
      bool close = false;
      while (i > 0) {
        const level& l = stack[i - 1];
        if (l.multipart && (l.unclear || rest.substr(0, l.boundary.size()) == l.boundary)) {
          close = !l.unclear && rest.substr(l.boundary.size(), 2) == "--";
          break;
        }
        i--;
      }
      if (i > 0) {
        stack.resize(close ? i - 1 : i);
        h = partheader{};
        inheader = !close;
        if (!close && ++parts > maxparts) {
          *why = "more than " + std::to_string(maxparts) + " MIME parts";
          return false;
        }
        continue;
      }
    }
    if (!inheader) continue;
    if (line.empty()) {
      if (!endheader()) return false;
      if (parts > maxparts) {
        *why = "more than " + std::to_string(maxparts) + " MIME parts";
        return false;
      }
      continue;
    }
    if (line[0] == ' ' || line[0] == '\t') {
      if (!h.current) continue;
    } else {
      size_t colon = line.find(':');
      h.current = colon != line.npos && trim(line.substr(0, colon)).size() == 12 &&
                  startsnocase(trim(line.substr(0, colon)), "content-type");
      if (!h.current) continue;
      if (h.types.size() == 2) {
        h.current = false;
        h.many = true;
        continue;
      }
      h.types.emplace_back();
      line = line.substr(colon + 1);
    }
    if (h.types.back().size() + line.size() > kmaxtypevalue) {
      h.toolong = true;
      continue;
    }
    h.types.back().push_back(' ');
    h.types.back().append(line);
  }
  return true;
}

}  // namespace wendrel
