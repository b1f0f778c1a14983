// EventAnnotations: where an event goes and how the destination labels it.
//
// Source, Type (source type), Index and Host are shown by the destination
// and may hold templates; Output names the output the event goes to when it
// passes a multi-output router. An empty text means "not set" for every
// field. The operations return new records and never change the receiver.
// A plain value type: copy it freely; not safe for concurrent modification.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace quorvand::pipeline {

struct EventAnnotations {
  std::string Source;
  std::string Type;
  std::string Index;
  std::string Host;
  std::string Output;

  // This record with every field that is set in `other` taken from `other`.
  EventAnnotations Override(const EventAnnotations& other) const;
  // This record with every field that is unset here taken from `other`.
  EventAnnotations OverrideNotSet(const EventAnnotations& other) const;
  // This record with Source replaced.
  EventAnnotations WithSource(std::string_view source) const;

  friend bool operator==(const EventAnnotations&, const EventAnnotations&) = default;
};

}  // namespace quorvand::pipeline
