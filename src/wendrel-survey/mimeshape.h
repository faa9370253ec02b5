// The shape of a message's MIME tree, read from its bytes before GMime
// builds the tree: how many parts it has and how deeply they nest. GMime
// holds every part of a message in memory at once and descends into
// nested parts by recursion, so a message of a million empty parts, or of
// parts nested a million deep, must be refused before it is parsed.
#ifndef WENDREL_MIMESHAPE_H
#define WENDREL_MIMESHAPE_H

#include <cstddef>
#include <string>
#include <string_view>

namespace wendrel {

// The most parts a message may have (the message itself, each part of a
// multipart, each attached message), and the most containers (multiparts
// and attached messages) one part may lie inside.
constexpr size_t kmaxmimeparts = 1000;
constexpr size_t kmaxmimedepth = 32;

// Whether the message in `bytes` (its header and body, LF or CRLF line
// ends, no mbox "From " line) stays within `maxparts` and `maxdepth`;
// false with the reason in *why ("more than 1000 MIME parts", "MIME parts
// nested more than 32 deep") when it does not. One pass over the bytes.
// The count errs on the large side where the message is unclear: a
// multipart whose boundary it cannot read takes every line that starts
// with "--" as a boundary of its own, so that no message GMime would
// build a larger tree of passes.
bool mimewithin(std::string_view bytes, size_t maxparts, size_t maxdepth, std::string* why);

}  // namespace wendrel

#endif
