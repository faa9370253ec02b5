#include "mailsource.h"

#include <dirent.h>
#include <fcntl.h>
#include <gmime/gmime.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>

#include "clock.h"

namespace wendrel {

namespace {

enum class mailform { mbox, message, plain };

// A header field's name is printable ASCII without a colon or space.
mailform formof(std::string_view head) {
  if (head.substr(0, 5) == "From ") return mailform::mbox;
  size_t i = 0;
  while (i < head.size() && head[i] > ' ' && head[i] < 127 && head[i] != ':') i++;
  return i > 0 && i < head.size() && head[i] == ':' ? mailform::message : mailform::plain;
}

void gmimeonce() {
  static bool done = false;
  if (!done) {
    g_mime_init();
    done = true;
  }
}

// The walk over a message's parts, and what it gathers.
struct textwalk {
  signverifier* verifier = nullptr;
  mailmessage* m = nullptr;
};

void addtext(textwalk* w, std::string text, const signcheck& sign) {
  w->m->texts.push_back(std::move(text));
  w->m->signatures.push_back(sign);
}

// A text part's text, each clear-signed block in it checked and replaced
// by the text it signs.
void addparttext(textwalk* w, std::string text, const signcheck& outer) {
  if (w->verifier == nullptr || !hasclearsigned(text)) return addtext(w, std::move(text), outer);
  for (const textpiece& p : clearsignedpieces(text)) {
    if (!p.clearsigned) {
      addtext(w, std::string(p.text), outer);
      continue;
    }
    signcheck c;
    std::string inner;
    std::string err;
    if (!verifyclearsigned(w->verifier, p.text, &inner, &c, &err)) {
      if (w->m->signfailure.empty()) w->m->signfailure = err;
      continue;
    }
    addtext(w, std::move(inner), c);
  }
}

void collecttext(textwalk* w, GMimeObject* o, const signcheck& sign) {
  if (o == nullptr) return;
  if (w->verifier != nullptr && GMIME_IS_MULTIPART_SIGNED(o)) {
    GMimeMultipart* mp = GMIME_MULTIPART(o);
    signcheck c;
    std::string err;
    if (!verifymultipart(w->verifier, GMIME_MULTIPART_SIGNED(o), &c, &err)) {
      if (w->m->signfailure.empty()) w->m->signfailure = err;
      return;
    }
    // Only the signed part: the signature part holds no text, and
    // anything after it is signed by nobody.
    collecttext(w, g_mime_multipart_get_part(mp, GMIME_MULTIPART_SIGNED_CONTENT), c);
    int n = g_mime_multipart_get_count(mp);
    for (int i = GMIME_MULTIPART_SIGNED_SIGNATURE + 1; i < n; i++)
      collecttext(w, g_mime_multipart_get_part(mp, i), sign);
    return;
  }
  if (GMIME_IS_MULTIPART(o)) {
    GMimeMultipart* mp = GMIME_MULTIPART(o);
    int n = g_mime_multipart_get_count(mp);
    for (int i = 0; i < n; i++) collecttext(w, g_mime_multipart_get_part(mp, i), sign);
    return;
  }
  if (GMIME_IS_MESSAGE_PART(o)) {
    GMimeMessage* m = g_mime_message_part_get_message(GMIME_MESSAGE_PART(o));
    if (m != nullptr) collecttext(w, g_mime_message_get_mime_part(m), sign);
    return;
  }
  if (!GMIME_IS_PART(o)) return;
  GMimeContentType* ct = g_mime_object_get_content_type(o);
  if (ct != nullptr && !g_mime_content_type_is_type(ct, "text", "plain")) return;
  GMimeDataWrapper* content = g_mime_part_get_content(GMIME_PART(o));
  if (content == nullptr) return;
  GMimeStream* mem = g_mime_stream_mem_new();
  g_mime_data_wrapper_write_to_stream(content, mem);
  GByteArray* bytes = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(mem));
  std::string text(reinterpret_cast<const char*>(bytes->data), bytes->len);
  g_object_unref(mem);
  addparttext(w, std::move(text), sign);
}

void fillmessage(GMimeMessage* msg, int64_t fallback, signverifier* verifier, mailmessage* m) {
  const char* id = g_mime_message_get_message_id(msg);
  m->messageid = id != nullptr ? id : "";
  m->from.clear();
  InternetAddressList* from = g_mime_message_get_from(msg);
  int n = from != nullptr ? internet_address_list_length(from) : 0;
  for (int i = 0; i < n; i++) {
    InternetAddress* a = internet_address_list_get_address(from, i);
    if (!INTERNET_ADDRESS_IS_MAILBOX(a)) continue;
    const char* addr = internet_address_mailbox_get_addr(INTERNET_ADDRESS_MAILBOX(a));
    if (addr == nullptr || *addr == '\0') continue;
    if (!m->from.empty()) m->from += ", ";
    m->from += addr;
  }
  GDateTime* date = g_mime_message_get_date(msg);
  m->date = date != nullptr ? g_date_time_to_unix(date) : fallback;
  m->texts.clear();
  m->signatures.clear();
  textwalk w{verifier, m};
  collecttext(&w, g_mime_message_get_mime_part(msg), signcheck{});
}

// One reading of a source: the messages go to `each` until it says stop.
struct reading {
  const std::function<bool(mailmessage&)>& each;
  std::string* err;
  signverifier* verifier;
  bool stopped = false;

  void hand(mailmessage& m) { stopped = !each(m); }
  // False, with "NAME: <strerror of errno>" in *err.
  bool fail(const std::string& name) {
    *err = name + ": " + std::strerror(errno);
    return false;
  }
};

// The messages of a stream GMime parses; it takes the stream.
void parsestream(GMimeStream* stream, mailform k, const std::string& name, int64_t fallback, reading* r) {
  GMimeParser* parser = g_mime_parser_new_with_stream(stream);
  g_object_unref(stream);
  g_mime_parser_set_format(parser, k == mailform::mbox ? GMIME_FORMAT_MBOX : GMIME_FORMAT_MESSAGE);
  while (!g_mime_parser_eos(parser)) {
    GMimeMessage* msg = g_mime_parser_construct_message(parser, nullptr);
    if (msg == nullptr) break;
    mailmessage m;
    m.source = name;
    if (k == mailform::mbox) m.offset = g_mime_parser_get_mbox_marker_offset(parser);
    fillmessage(msg, fallback, r->verifier, &m);
    g_object_unref(msg);
    r->hand(m);
    if (r->stopped || k != mailform::mbox) break;
  }
  g_object_unref(parser);
}

void plaintext(std::string text, const std::string& name, int64_t date, reading* r) {
  mailmessage m;
  m.source = name;
  m.date = date;
  textwalk w{r->verifier, &m};
  addparttext(&w, std::move(text), signcheck{});
  r->hand(m);
}

bool readall(int fd, std::string* out) {
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    out->append(buf, static_cast<size_t>(n));
  }
}

bool readfile(const std::string& path, reading* r);

bool readmaildir(const std::string& path, reading* r) {
  for (const char* sub : {"new", "cur"}) {
    std::string dir = path + "/" + sub;
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) {
      if (errno == ENOENT) continue;
      return r->fail(dir);
    }
    std::vector<std::string> names;
    while (dirent* e = ::readdir(d))
      if (e->d_name[0] != '.') names.push_back(e->d_name);
    ::closedir(d);
    std::sort(names.begin(), names.end());
    for (const auto& n : names) {
      if (!readfile(dir + "/" + n, r)) return false;
      if (r->stopped) return true;
    }
  }
  return true;
}

bool ismaildir(const std::string& path) {
  struct stat st;
  return (::stat((path + "/cur").c_str(), &st) == 0 && S_ISDIR(st.st_mode)) ||
         (::stat((path + "/new").c_str(), &st) == 0 && S_ISDIR(st.st_mode));
}

// Closes `fd` and fails with the error that came before the close.
bool closefail(int fd, const std::string& path, reading* r) {
  int e = errno;
  ::close(fd);
  errno = e;
  return r->fail(path);
}

bool readfile(const std::string& path, reading* r) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return r->fail(path);
  struct stat st;
  if (::fstat(fd, &st) != 0) return closefail(fd, path, r);
  if (S_ISDIR(st.st_mode)) {
    ::close(fd);
    if (!ismaildir(path)) {
      *r->err = path + ": a directory, but not a Maildir (no cur/ or new/)";
      return false;
    }
    return readmaildir(path, r);
  }
  char head[1024];
  ssize_t n = ::pread(fd, head, sizeof head, 0);
  if (n < 0) return closefail(fd, path, r);
  mailform k = formof(std::string_view(head, static_cast<size_t>(n)));
  if (k == mailform::plain) {
    std::string text;
    if (!readall(fd, &text)) return closefail(fd, path, r);
    ::close(fd);
    plaintext(std::move(text), path, st.st_mtime, r);
    return true;
  }
  parsestream(g_mime_stream_fs_new(fd), k, path, st.st_mtime, r);
  return true;
}

}  // namespace

std::string placeof(const mailmessage& m) {
  if (m.offset >= 0) return m.source + " at byte " + std::to_string(m.offset);
  if (!m.messageid.empty()) return m.source + ", message <" + m.messageid + ">";
  return m.source;
}

std::string fullplaceof(const mailmessage& m) {
  std::string place = placeof(m);
  if (m.offset >= 0 && !m.messageid.empty()) place += ", message <" + m.messageid + ">";
  if (!m.from.empty()) place += ", from " + m.from;
  return place;
}

bool readsource(const std::string& path, const std::function<bool(mailmessage&)>& each, std::string* err,
                signverifier* verifier) {
  gmimeonce();
  reading r{each, err, verifier};
  if (path != "-") return readfile(path, &r);
  const std::string name = "standard input";
  std::string all;
  if (!readall(STDIN_FILENO, &all)) return r.fail(name);
  int64_t when = now();
  mailform k = formof(all);
  // What an MTA pipes is one message, with or without the envelope's
  // "From " line in front, which is no header and is dropped.
  size_t start = 0;
  if (k == mailform::mbox) {
    size_t nl = all.find('\n');
    start = nl == std::string::npos ? all.size() : nl + 1;
    k = formof(std::string_view(all).substr(start)) == mailform::plain ? mailform::plain : mailform::message;
  }
  if (k == mailform::plain)
    plaintext(start == 0 ? std::move(all) : all.substr(start), name, when, &r);
  else
    parsestream(g_mime_stream_mem_new_with_buffer(all.data() + start, all.size() - start), k, name, when, &r);
  return true;
}

}  // namespace wendrel
