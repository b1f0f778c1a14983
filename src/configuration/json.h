// The configuration record written as JSON, for the configuration member of
// the diagnostics archive.
//
//   auto c = Load(opts);                       // a private copy
//   c->OutputSplunk->Token = "token-len-36";   // the caller redacts first
//   auto json = MarshalJSON(**c, "  ");
//
// The record comes out the way a standard JSON encoder writes it: objects
// with their fields in declaration order, each under its own name
// ("General", "DataPath", "OutputSplunks", ...), absent sections, unset
// optional values and families of named sections that the configuration
// does not have as null, dotted-key families as objects with their keys in
// byte order, durations as integers in nanoseconds, sizes as integers in
// bytes, regular expressions as their source text, and "<", ">" and "&"
// inside strings as \u003c, \u003e and \u0026. Only what a configuration
// file can set is written: the private managed-preferences report and the
// lists that Finalize derives for scripts are left out. Nothing follows the
// closing brace.
//
// Reads the record without changing it; safe to call from any thread on a
// record that nobody changes meanwhile.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace quorvand::core::jsonx {
class Writer;
}

namespace quorvand::configuration {

struct Configuration;

// The JSON text of c; `indent` is written once per nesting level ("  " for
// the archive), empty for compact JSON. Fails only for a value JSON cannot
// hold (a number that is not finite), with "json: unsupported value: ...".
core::Result<std::string> MarshalJSON(const Configuration& c, std::string_view indent = {});

namespace detail {

// One field of a record as MarshalJSON writes it (exposed for tests).
// A plain value (the member pointer as bytes and two functions that know its
// type), so that the tables of several hundred fields are built by a few
// stores each rather than by a std::function per field; such tables once
// took the compiler longer than any other file of the project. The writer
// knows only the member's type, not the record's: one writer per type
// serves every record, where one per record and type made the compiler
// generate the same code hundreds of times.
template <typename R>
struct JSONField {
  std::string_view name;
  unsigned char member[sizeof(int R::*)];  // a T B::* of the accessors' type
  const void* (*address_of)(const R&, const unsigned char* member);
  void (*write_to)(core::jsonx::Writer&, const void* value);

  // The member inside a record.
  const void* address(const R& r) const { return address_of(r, member); }
  // Writes the member's value of r.
  void write(core::jsonx::Writer& w, const R& r) const { write_to(w, address(r)); }
};

// The fields of record type R, in declaration order.
template <typename R>
const std::vector<JSONField<R>>& JSONFields();

}  // namespace detail

}  // namespace quorvand::configuration
