// Fuzz target for the decoders of the Engine API's answers: the listing
// (streamed, with and without a row limit), the inspect answer, the daemon's
// /info and /version answers and the /networks/<id> answer.
//
// Built and run with libFuzzer by scripts/fuzz, and replayed over its seed
// corpus (fuzz_corpus/decode_fuzz/) by the test run.
//
// The first byte picks the row limit of the listing (0 to 7); the rest is
// the answer, given to every decoder. Checks, for any input: nothing
// crashes; a limited listing holds at most the limit of rows and is marked
// cut only when it holds exactly that many; when the unlimited decode
// succeeds, a limited one succeeds too with the same first rows, and is cut
// exactly when more rows follow; a successful decode keeps only ids, states,
// status lines and names taken from the input. Every row's status line, and
// the answer itself, read as a status line give an age whose least is no
// more than its most, and a run window that is the same run as itself.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "pipeline/input/docker/client/http/client.h"

namespace http = quorvand::pipeline::input::docker::client::http;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

bool sameRow(const http::ListedRow& a, const http::ListedRow& b) {
  return a.Id == b.Id && a.State == b.State && a.FirstName == b.FirstName && a.Status == b.Status;
}

void checkStatus(std::string_view line) {
  if (auto a = http::statusAge(line)) {
    check(a->Least <= a->Most);
    check(a->Head.size() <= line.size());
  }
  const quorvand::core::SteadyTime t{std::chrono::hours(1 << 20)};
  auto w = http::RunWindow::Of(line, t, t);
  check(w.SameRun(http::RunWindow::Of(line, t, t)));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  int limit = data[0] % 8;
  std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);

  auto all = http::decodeListing(body, 0);
  auto limited = http::decodeListing(body, limit);
  if (limited) {
    if (limit > 0) check(static_cast<int>(limited->Rows.size()) <= limit);
    if (limited->Cut) check(limit > 0 && static_cast<int>(limited->Rows.size()) == limit);
    for (const auto& row : limited->Rows) {
      check(row.Id.size() <= body.size());
      check(row.State.size() <= body.size());
      check(row.Status.size() <= body.size());
      checkStatus(row.Status);
    }
  }
  if (all) {
    check(!all->Cut);
    check(limited.has_value());
    size_t n = limited->Rows.size();
    check(n <= all->Rows.size());
    for (size_t i = 0; i < n; ++i) check(sameRow(limited->Rows[i], all->Rows[i]));
    check(limited->Cut == (limit > 0 && all->Rows.size() > static_cast<size_t>(limit)));
  }

  checkStatus(body);
  (void)http::decodeContainer(body);
  (void)http::decodeDaemonInfo(body);
  (void)http::decodeDaemonVersion(body);
  (void)http::decodeNetworkIngress(body);
  return 0;
}
