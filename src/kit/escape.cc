#include "escape.h"

namespace wendrel {

namespace {

// The text \xNN, its backslash written as `backslash`.
void hexbyte(std::string* out, unsigned char c, const char* backslash) {
  static const char digits[] = "0123456789ABCDEF";
  out->append(backslash);
  out->push_back('x');
  out->push_back(digits[c >> 4]);
  out->push_back(digits[c & 15]);
}

bool control(unsigned char c) { return c < 0x20 || c == 0x7F; }

// Copies text that must be valid UTF-8 without control characters, with
// `special` deciding first about each ASCII byte.
template <typename Special>
void textescape(std::string* out, const char* s, size_t len, const char* backslash, Special special) {
  const auto* p = reinterpret_cast<const unsigned char*>(s);
  for (size_t i = 0; i < len;) {
    unsigned char c = p[i];
    if (c < 0x80) {
      if (special(out, c)) {
        // written by the format's own rule
      } else if (control(c)) {
        hexbyte(out, c, backslash);
      } else {
        out->push_back(static_cast<char>(c));
      }
      i++;
      continue;
    }
    size_t n = utf8sequence(p + i, len - i);
    if (n == 0) {
      hexbyte(out, c, backslash);
      i++;
    } else {
      out->append(s + i, n);
      i += n;
    }
  }
}

}  // namespace

size_t utf8sequence(const unsigned char* s, size_t left) {
  unsigned char c = s[0];
  size_t n;
  unsigned lo = 0x80, hi = 0xBF;  // the allowed range of the second byte
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (left < n || s[1] < lo || s[1] > hi) return 0;
  for (size_t i = 2; i < n; i++)
    if (s[i] < 0x80 || s[i] > 0xBF) return 0;
  return n;
}

namespace {

// The backslash and the whitespace that would break a line or a field,
// as C writes them: what a TSV field and a plain line both escape.
bool backslashcontrol(std::string* o, unsigned char c) {
  switch (c) {
    case '\\': o->append("\\\\"); return true;
    case '\t': o->append("\\t"); return true;
    case '\n': o->append("\\n"); return true;
    case '\r': o->append("\\r"); return true;
    default: return false;
  }
}

}  // namespace

void tsvescape(std::string* out, const char* s, size_t len) {
  // A field never begins with a quote, so that readers that honour quotes
  // (Python's csv, pandas, sqlite3's .import) take every field as it is.
  textescape(out, s, len, "\\", [](std::string* o, unsigned char c) {
    if (c != '"') return backslashcontrol(o, c);
    o->append("\\\"");
    return true;
  });
}

void termescape(std::string* out, const char* s, size_t len) {
  // A plain line has no fields to quote: a double quote is left as it is.
  textescape(out, s, len, "\\", backslashcontrol);
}

void dotescape(std::string* out, const char* s, size_t len) {
  // A backslash that is to be seen must itself be escaped in DOT.
  // dot decodes HTML entities in a label ("&#65;" is drawn as "A"), so an
  // '&' of the name is written as the entity for itself.
  textescape(out, s, len, "\\\\", [](std::string* o, unsigned char c) {
    if (c == '&') {
      o->append("&amp;");
      return true;
    }
    if (c != '"' && c != '\\') return false;
    o->push_back('\\');
    o->push_back(static_cast<char>(c));
    return true;
  });
}

void htmlescape(std::string* out, const char* s, size_t len) {
  textescape(out, s, len, "\\", [](std::string* o, unsigned char c) {
    switch (c) {
      case '&': o->append("&amp;"); return true;
      case '<': o->append("&lt;"); return true;
      case '>': o->append("&gt;"); return true;
      case '"': o->append("&quot;"); return true;
      case '\'': o->append("&#39;"); return true;
      default: return false;
    }
  });
}

}  // namespace wendrel
