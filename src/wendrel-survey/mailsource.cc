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
#include "mimeshape.h"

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

// Blocks of a file or a pipe, read in turn.
struct blockreader {
  int fd;
  std::string buf = std::string(65536, '\0');
  size_t pos = 0, len = 0;
  bool eof = false;

  const char* data() const { return buf.data() + pos; }
  size_t held() const { return len - pos; }
  // At least `want` bytes held (fewer at the end of the input); false
  // with errno on a read error.
  bool need(size_t want) {
    if (held() >= want || eof) return true;
    std::memmove(&buf[0], data(), held());
    len -= pos;
    pos = 0;
    if (buf.size() < want) buf.resize(want);
    while (len < want && !eof) {
      ssize_t r = ::read(fd, &buf[len], buf.size() - len);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) return false;
      if (r == 0) eof = true;
      len += static_cast<size_t>(r > 0 ? r : 0);
    }
    return true;
  }
  // The rest of the input into *out, up to `max` bytes; *over when there
  // is more (and not all of it read).
  bool rest(size_t max, std::string* out, bool* over) {
    *over = false;
    for (;;) {
      if (!need(1)) return false;
      if (held() == 0) return true;
      if (out->size() + held() > max) {
        *over = true;
        return true;
      }
      out->append(data(), held());
      pos = len;
    }
  }
};

std::string toolarge() { return "larger than " + std::to_string(kmaxmessage >> 20) + " MiB"; }

// The texts of the message in `bytes` (its header and body), once its
// MIME tree is known to be small enough for GMime to build; signatures
// checked with `verifier` when it is given.
void takeapart(std::string_view bytes, int64_t fallback, signverifier* verifier, mailmessage* m) {
  m->date = fallback;
  if (!mimewithin(bytes, kmaxmimeparts, kmaxmimedepth, &m->refused)) return;
  GMimeStream* stream = g_mime_stream_mem_new_with_buffer(bytes.data(), bytes.size());
  GMimeParser* parser = g_mime_parser_new_with_stream(stream);
  g_object_unref(stream);
  g_mime_parser_set_format(parser, GMIME_FORMAT_MESSAGE);
  GMimeMessage* msg = g_mime_parser_construct_message(parser, nullptr);
  if (msg != nullptr) {
    fillmessage(msg, fallback, verifier, m);
    g_object_unref(msg);
  }
  g_object_unref(parser);
}

// The messages of an mbox, each cut at the next line that starts with
// "From " (as GMime cuts them) and held alone, up to kmaxmessage bytes,
// so that a large mbox takes no more memory than its largest message.
bool readmbox(blockreader* in, const std::string& name, int64_t fallback, reading* r) {
  std::string msg;
  int64_t start = -1, offset = 0;
  size_t size = 0;
  bool over = false, linestart = true;
  auto finish = [&]() {
    if (start < 0) return true;
    mailmessage m;
    m.source = name;
    m.offset = start;
    m.date = fallback;
    if (over) {
      m.refused = toolarge();
    } else {
      size_t nl = msg.find('\n');
      takeapart(std::string_view(msg).substr(nl == msg.npos ? msg.size() : nl + 1), fallback, r->verifier, &m);
    }
    msg.clear();
    size = 0;
    over = false;
    r->hand(m);
    return !r->stopped;
  };
  for (;;) {
    if (!in->need(linestart ? 5 : 1)) return r->fail(name);
    if (in->held() == 0) break;
    if (linestart && in->held() >= 5 && std::memcmp(in->data(), "From ", 5) == 0) {
      if (!finish()) return true;
      start = offset;
    }
    const char* nl = static_cast<const char*>(std::memchr(in->data(), '\n', in->held()));
    size_t take = nl != nullptr ? static_cast<size_t>(nl - in->data()) + 1 : in->held();
    size += take;
    if (!over && size > kmaxmessage) {
      over = true;
      std::string().swap(msg);
    }
    if (!over) msg.append(in->data(), take);
    in->pos += take;
    offset += static_cast<int64_t>(take);
    linestart = nl != nullptr;
  }
  finish();
  return true;
}

// The messages of an open file or pipe, told apart by its first bytes;
// with `single` (standard input), one message or a plain report file.
bool readopen(int fd, const std::string& name, int64_t fallback, bool single, reading* r) {
  blockreader in{fd};
  if (!in.need(1024)) return r->fail(name);
  mailform k = formof(std::string_view(in.data(), std::min<size_t>(in.held(), 1024)));
  if (k == mailform::mbox && !single) return readmbox(&in, name, fallback, r);
  mailmessage m;
  m.source = name;
  m.date = fallback;
  std::string all;
  bool over;
  if (!in.rest(kmaxmessage, &all, &over)) return r->fail(name);
  // What an MTA pipes is one message, with or without the envelope's
  // "From " line in front, which is no header and is dropped.
  size_t start = 0;
  if (k == mailform::mbox) {
    size_t nl = all.find('\n');
    start = nl == std::string::npos ? all.size() : nl + 1;
    k = formof(std::string_view(all).substr(start)) == mailform::plain ? mailform::plain : mailform::message;
  }
  if (over)
    m.refused = toolarge();
  else if (k == mailform::plain) {
    textwalk w{r->verifier, &m};
    addparttext(&w, start == 0 ? std::move(all) : all.substr(start), signcheck{});
  } else {
    takeapart(std::string_view(all).substr(start), fallback, r->verifier, &m);
  }
  r->hand(m);
  return true;
}

const char* filekind(mode_t mode) {
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISDIR(mode)) return "a directory";
  return "not a file of a known kind";
}

bool notregular(const std::string& path, mode_t mode, reading* r) {
  *r->err = path + ": not a regular file (" + filekind(mode) + ")";
  return false;
}

bool readfile(const std::string& path, reading* r);

// A Maildir goes on past a file it cannot read, so that one bad file does
// not hold back the messages after it at every delivery; the first such
// failure is the one told.
bool readmaildir(const std::string& path, reading* r) {
  bool whole = true;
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
      std::string why;
      reading one{r->each, whole ? r->err : &why, r->verifier};
      bool read = readfile(dir + "/" + n, &one);
      whole = whole && read;
      if (one.stopped) {
        r->stopped = true;
        return whole;
      }
    }
  }
  return whole;
}

bool ismaildir(const std::string& path) {
  struct stat st;
  return (::stat((path + "/cur").c_str(), &st) == 0 && S_ISDIR(st.st_mode)) ||
         (::stat((path + "/new").c_str(), &st) == 0 && S_ISDIR(st.st_mode));
}

bool readfile(const std::string& path, reading* r) {
  // Looked at before it is opened, and opened without waiting: a FIFO,
  // a device or a socket is no mail, and must neither hang nor be read
  // without end.
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return r->fail(path);
  if (S_ISDIR(st.st_mode)) {
    if (!ismaildir(path)) {
      *r->err = path + ": a directory, but not a Maildir (no cur/ or new/)";
      return false;
    }
    return readmaildir(path, r);
  }
  if (!S_ISREG(st.st_mode)) return notregular(path, st.st_mode, r);
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return r->fail(path);
  bool read;
  if (::fstat(fd, &st) != 0)
    read = r->fail(path);
  else if (!S_ISREG(st.st_mode))  // replaced since it was looked at
    read = notregular(path, st.st_mode, r);
  else
    read = readopen(fd, path, st.st_mtime, false, r);
  ::close(fd);
  return read;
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
  return readopen(STDIN_FILENO, "standard input", now(), true, &r);
}

}  // namespace wendrel
