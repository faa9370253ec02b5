// Messages on standard error. Every line the programs say goes through
// here, whole, so that a test or a caller can collect them instead.
#ifndef WENDREL_MESSAGE_H
#define WENDREL_MESSAGE_H

#include <cstddef>

namespace wendrel {

// Writes one message: `fmt` and its arguments as printf formats them. The
// format gives the line's newline itself. Safe to call from any thread; a
// message is never interleaved with another.
void say(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// "<context>: <the system's text for err>\n", as perror writes it.
void saysys(const char* context, int err);

// The two out-of-memory lines: "warning: out of memory\n" when a record
// of the site graph cannot be had, "error: out of memory\n" when a buffer
// a stage needs cannot be had. Their texts, without the newline, for a
// failure handed to the caller instead of said.
inline constexpr char kmemorywarning[] = "warning: out of memory";
inline constexpr char kmemoryerror[] = "error: out of memory";
void warnoutofmemory();
void erroutofmemory();

// Seam: hands every message (its bytes, without a terminating NUL) to `fn`
// with `ctx` instead of writing it to standard error. nullptr restores
// standard error. Returns the sink it replaced, so a caller can restore it.
// runcontext.h sets it together with the other seams.
struct messagesink {
  void (*fn)(void* ctx, const char* text, size_t len) = nullptr;
  void* ctx = nullptr;
};
messagesink setmessagesink(messagesink sink);

}  // namespace wendrel

#endif
