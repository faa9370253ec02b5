// Site names come from Path headers that anyone on the network can write:
// every output format that carries them escapes them by its own rules, here.
#ifndef WENDREL_ESCAPE_H
#define WENDREL_ESCAPE_H

#include <cstddef>
#include <string>

namespace wendrel {

// Appends the `len` bytes at `s` for a tab-separated table that is valid
// UTF-8 whatever the names hold: a backslash, tab, newline, carriage
// return or double quote becomes "\\", "\t", "\n", "\r" or "\""; valid
// UTF-8 passes through; any other control character, and every byte that
// is not part of valid UTF-8, is shown as the text \xNN (capital hex).
void tsvescape(std::string* out, const char* s, size_t len);

// Appends the bytes for plain text on a terminal, which no name can send
// an escape sequence to: as tsvescape, but a double quote passes as it is.
void termescape(std::string* out, const char* s, size_t len);

// Appends the bytes for the inside of a double-quoted DOT string: '"' and
// '\' are escaped, so no name can end the string or start one of DOT's
// label escapes, and '&' becomes "&amp;", since dot decodes HTML entities
// in labels; valid UTF-8 passes through; a byte that is a control
// character or not part of valid UTF-8 is shown as the text \xNN.
void dotescape(std::string* out, const char* s, size_t len);

// Appends the bytes as HTML text that is also safe inside a quoted
// attribute value: & < > " ' become entities; valid UTF-8 passes through;
// a byte that is a control character or not part of valid UTF-8 is shown
// as the text \xNN.
void htmlescape(std::string* out, const char* s, size_t len);

// The length of the valid UTF-8 sequence (2 to 4 bytes, no overlong form,
// no surrogate, at most U+10FFFF) starting at s[0], of the `left` bytes
// there; 0 when there is none.
size_t utf8sequence(const unsigned char* s, size_t left);

}  // namespace wendrel

#endif
