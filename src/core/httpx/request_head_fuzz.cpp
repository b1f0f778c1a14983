// Fuzz target for the request-head reader and the chunked-body decoder of
// the HTTP server.
//
// Built and run with libFuzzer by scripts/fuzz, and replayed over its seed
// corpus (fuzz_corpus/request_head_fuzz/) by the test run.
//
// Checks, for any input: the head's end lies within the input and ends in
// a line feed, and a search resumed where an earlier one stopped finds it
// too; a parsed head has a token method, a target without blanks
// or controls, one of the two versions and a body length that matches its
// framing; the chunked decoder reaches the same state, body and bytes used
// whether it is fed all at once or one byte at a time, and never decodes
// more than its bound.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/httpx/request_head.h"

using namespace quorvand::core::httpx::server;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);

  size_t end = FindHeadEnd(in);
  check(end <= in.size());
  // A search resumed after a first part without an end finds the same end.
  for (size_t k : {in.size() / 2, in.size() / 3}) {
    if (FindHeadEnd(in.substr(0, k)) == 0) check(FindHeadEnd(in, HeadSearchedUpTo(k)) == end);
  }
  if (end > 0) {
    check(in[end - 1] == '\n');
    RequestHead head;
    HeadError err;
    if (ParseRequestHead(in.substr(0, end), head, err)) {
      check(!head.Method.empty());
      for (char c : head.Method) check(static_cast<unsigned char>(c) > 0x20 && c != 0x7F);
      for (char c : head.Target) check(static_cast<unsigned char>(c) > 0x20 && c != 0x7F);
      check(head.Proto == "HTTP/1.1" || head.Proto == "HTTP/1.0");
      check(head.Chunked ? head.ContentLength == -1 : head.ContentLength >= 0);
      check(head.Path.find('?') == std::string::npos || head.Target.find('%') != std::string::npos);
    } else {
      check(err.Status == 400 || err.Status == 501 || err.Status == 505);
    }
  }

  constexpr int64_t kMaxBody = 1000, kMaxOverhead = 500;
  ChunkedDecoder whole(kMaxBody, kMaxOverhead);
  size_t usedWhole = whole.Feed(in);
  ChunkedDecoder bytes(kMaxBody, kMaxOverhead);
  size_t usedBytes = 0;
  for (size_t i = 0; i < in.size() && bytes.state() == ChunkedDecoder::State::kMore; ++i) {
    usedBytes += bytes.Feed(in.substr(i, 1));
  }
  check(usedWhole <= in.size());
  check(whole.state() == bytes.state());
  check(whole.Body() == bytes.Body());
  check(usedWhole == usedBytes);
  check(static_cast<int64_t>(whole.Body().size()) <= kMaxBody);
  return 0;
}
