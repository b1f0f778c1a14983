// Line patterns and routes, shared by the fold and pattern-report pipes.
//
// Mask turns a log line into its pattern: every variable-looking token
// (numbers, hexadecimal identifiers, addresses and clock times, generated
// name suffixes) becomes a star, runs of blanks one space, and only the
// first 1024 bytes (cut after the last separator or blank) count, so two
// lines that differ only in such tokens get the same pattern:
//
//   "GET /api/items/987 proto/1.1 200"  ->  "GET /api/items/* proto/* *"
//
// AppendRoute encodes where an event goes (writer, source, source type,
// index, host, output) as six length-prefixed texts, so that the same
// pattern sent to two destinations is counted apart.
//
// Both append into a buffer that the caller empties and reuses for every
// line: once it has grown, neither allocates (AppendRoute may when it has a
// template to expand). Pure functions over two read-only tables; safe from
// any thread.
#pragma once

#include <string>
#include <string_view>

#include "pipeline/annotations.h"
#include "pipeline/event.h"

namespace quorvand::pipeline::pipes::pattern {

// The longest stretch of a line that a pattern is made of.
inline constexpr size_t kMaxLine = 1024;

// Appends the pattern of `line` to `dst`.
void Mask(std::string& dst, std::string_view line);

// Appends the route key of `ev` to `dst`: Writer, then Source, Type and
// Index (their templates expanded unless `resolved`), then Host and Output,
// each as its length (a protocol-buffer varint) followed by its bytes.
void AppendRoute(std::string& dst, const Event& ev, bool resolved);

// The event's annotations with Source, Type and Index expanded (routed);
// Host and Output as they are.
EventAnnotations Resolved(const Event& ev);

// `text` expanded over the event's base fields, event fields and
// annotations when it holds "{{"; otherwise `text` itself.
std::string routed(const Event& ev, std::string_view text);

}  // namespace quorvand::pipeline::pipes::pattern
