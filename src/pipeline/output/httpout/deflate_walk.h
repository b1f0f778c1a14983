// Deflate block walker: finds where the final block of a raw deflate stream
// begins and where it ends, by decoding the stream's block headers and
// Huffman codes without producing its output.
//
// The batch bodies made of pieces need it: a piece compressed whole (by
// libdeflate, which has no flush) ends in a final block, and a stream of
// several pieces may have only one. Knowing the final block's header bit
// and end bit, the piece can be reopened (the final bit cleared, the stream
// brought to a byte boundary with an empty stored block), so that pieces
// join into one deflate stream:
//
//   auto end = walkDeflate(piece);
//   if (end && reopenDeflate(piece, *end)) { /* piece joins others */ }
//
// The walker checks the stream's grammar (block types, code lengths,
// complete or singly incomplete codes, symbols in range, stored lengths)
// and that the final block ends in the stream's last byte; it does not
// check distances against the data before them. Any input, however
// malformed, gives a result or an error, reading nothing outside it.
// Stateless and thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quorvand::pipeline::output::httpout {

// Bit positions in a deflate stream, counted from the least significant
// bit of its first byte.
struct finalBlock {
  // The final block's first header bit (its BFINAL bit).
  uint64_t finalHeaderBit = 0;
  // The first bit after the final block's end (after its end-of-block code,
  // or after the stored bytes of a final stored block).
  uint64_t endBit = 0;
};

// Walks the raw deflate stream to its final block. Empty when the stream is
// malformed, ends before its final block, or holds more than padding bits
// after it (whole bytes after the final block's last byte count as
// trailing data and are refused too).
std::optional<finalBlock> walkDeflate(std::string_view stream);

// Makes the walked stream continuable: clears the final block's BFINAL
// bit, cuts the stream after the final block and appends an empty stored
// block (three zero bits, zero padding to the byte, 00 00 FF FF), which
// ends it on a byte boundary as a sync flush does. Another deflate stream
// may then follow it directly. False (stream unchanged) when `end` does not
// fit the stream.
bool reopenDeflate(std::string& stream, const finalBlock& end);

}  // namespace quorvand::pipeline::output::httpout
