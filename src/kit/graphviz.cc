/*
 * Hands a graph to a child process over one pipe, gathers its drawing from another, and returns
 * the drawing only after a tag-by-tag check against a short list of elements. The child's exit
 * status is looked at before its output. *svg is written only once the child has succeeded, and
 * emptied again if the check refuses it.
 */
#include "graphviz.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

namespace wendrel {

namespace {

// Only `s` is lowered, and only its ASCII letters, so `with` must be given in lower case.
bool lowerstarts(std::string_view s, std::string_view with) {
  if (s.size() < with.size()) return false;
  for (size_t i = 0; i < with.size(); i++) {
    char c = s[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != with[i]) return false;
  }
  return true;
}

}  // namespace

// Goes from one '<' to the next and refuses at the first thing it does not know. A string without
// any '<', even an empty one, passes.
bool plainsvg(const std::string& svg) {
  static const std::string_view elements[] = {"svg", "g", "title", "polygon", "polyline", "path", "ellipse",
                                              "text", "a", "desc", "defs"};
  for (size_t at = svg.find('<'); at != std::string::npos; at = svg.find('<', at + 1)) {
    std::string_view rest(svg.data() + at + 1, svg.size() - at - 1);
    if (lowerstarts(rest, "!--")) {
      size_t end = svg.find("-->", at);
      if (end == std::string::npos) return false;
      // Jumps to the end of the comment, so that a '<' inside it is not taken for a tag.
      at = end;
      continue;
    }
    if (!rest.empty() && rest[0] == '/') rest.remove_prefix(1);
    size_t n = 0;
    while (n < rest.size() && ((rest[n] >= 'a' && rest[n] <= 'z') || (rest[n] >= 'A' && rest[n] <= 'Z'))) n++;
    std::string_view name = rest.substr(0, n);
    bool known = false;
    for (auto e : elements) known = known || name == e;
    // The match is exact and case-sensitive. An XML prolog or a DOCTYPE has no letter right after
    // its '<', which gives an empty name and is refused too.
    if (!known) return false;
    size_t close = svg.find('>', at);
    if (close == std::string::npos) return false;
    // Attributes: none that runs script or loads anything.
    std::string_view tag(svg.data() + at, close - at);
    // Every position after a blank counts as the start of an attribute, so words inside quoted
    // values are tested as well.
    for (size_t i = 1; i < tag.size(); i++) {
      if (tag[i - 1] != ' ' && tag[i - 1] != '\n' && tag[i - 1] != '\t') continue;
      std::string_view attr = tag.substr(i);
      if (lowerstarts(attr, "on") || lowerstarts(attr, "style") ||
          ((lowerstarts(attr, "href=") || lowerstarts(attr, "xlink:href=")) &&
           attr.substr(attr.find('=') + 1, 2) != "\"#"))
        return false;
    }
  }
  return true;
}

bool rendersvg(const std::string& dot, std::string* svg, std::string* err) {
  int in[2], out[2];
  // Close-on-exec keeps dot from inheriting the parent's end of its own input pipe; with that open
  // it would never see the end of its input.
  if (::pipe2(in, O_CLOEXEC) != 0) {
    *err = std::strerror(errno);
    return false;
  }
  if (::pipe2(out, O_CLOEXEC) != 0) {
    *err = std::strerror(errno);
    ::close(in[0]);
    ::close(in[1]);
    return false;
  }
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    int null = ::open("/dev/null", O_WRONLY);
    if (null >= 0) ::dup2(null, 2);
    ::execlp("dot", "dot", "-Tsvg", static_cast<char*>(nullptr));
    // _exit() leaves the parent's copied stdio buffers unflushed, so no output appears twice. The
    // status 127 is what the check after waitpid() looks for.
    _exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  if (pid < 0) {
    *err = std::strerror(errno);
    ::close(in[1]);
    ::close(out[0]);
    return false;
  }
  // Both ways at once: dot may start writing before it has read all.
  std::string got;
  size_t sent = 0;
  bool writing = true;
  char buf[65536];
  for (;;) {
    // poll() skips a negative descriptor, which drops the input pipe from the set once it is
    // closed.
    pollfd p[2] = {{out[0], POLLIN, 0}, {writing ? in[1] : -1, POLLOUT, 0}};
    if (::poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (writing && (p[1].revents & (POLLOUT | POLLERR | POLLHUP)) != 0) {
      ssize_t w = ::write(in[1], dot.data() + sent, dot.size() - sent);
      if (w > 0) sent += static_cast<size_t>(w);
      if (w < 0 || sent == dot.size()) {
        ::close(in[1]);
        writing = false;
      }
    }
    // A hangup can come without POLLIN when dot ends; read() then returns 0 and the loop stops.
    if ((p[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
      ssize_t r = ::read(out[0], buf, sizeof buf);
      if (r > 0) {
        got.append(buf, static_cast<size_t>(r));
      } else if (r == 0 || errno != EINTR) {
        break;
      }
    }
  }
  // Still open if dot closed its output early. It is closed before waiting, so a dot that still
  // reads gets its end of input.
  if (writing) ::close(in[1]);
  ::close(out[0]);
  int st = 0;
  while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(st) || WEXITSTATUS(st) == 127) {
    *err = "Graphviz's dot is not installed here";
    return false;
  }
  // Cuts off the prolog and DOCTYPE that dot writes first, which plainsvg() would refuse.
  size_t start = got.find("<svg");
  if (WEXITSTATUS(st) != 0 || start == std::string::npos) {
    *err = "dot could not draw the map";
    return false;
  }
  *svg = got.substr(start);
  if (!plainsvg(*svg)) {
    svg->clear();
    *err = "dot drew something other than plain SVG";
    return false;
  }
  return true;
}

}  // namespace wendrel
