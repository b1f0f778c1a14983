// libcurl's functions that the system calls, forwarded to libcurl.so.4
// opened on first use (see library.h). The variadic setters forward their
// one argument by the option's type range, which libcurl encodes in the
// option number: longs, object pointers, function pointers, curl_off_t,
// blob pointers.
#define CURL_DISABLE_TYPECHECK 1
#include <curl/curl.h>

#include <cstdarg>

#include "core/lazylib/library.h"

namespace quorvand::core::lazylib {
namespace {

using AnyFunction = void (*)();

// Gives the program libcurl's C interface through a table of pointers that curl() fills on the
// first call and keeps for the life of the process. Functions with fixed parameters pass them
// straight through the table. A variadic call can't be handed on as it is, so the two setters take
// the argument out with forwardByType and call libcurl's own variadic setter with a value of the
// same type, while curl_easy_getinfo reads a plain pointer. The table doesn't change once built,
// so transfers on different threads read it without a lock.
struct Curl {
  Library lib{"libcurl.so.4"};
  decltype(&::curl_global_init) global_init = lib.Get<decltype(global_init)>("curl_global_init");
  decltype(&::curl_easy_init) easy_init = lib.Get<decltype(easy_init)>("curl_easy_init");
  decltype(&::curl_easy_cleanup) easy_cleanup = lib.Get<decltype(easy_cleanup)>("curl_easy_cleanup");
  decltype(&::curl_easy_reset) easy_reset = lib.Get<decltype(easy_reset)>("curl_easy_reset");
  // The pointer type taken from the header keeps the trailing "...", so calls through it use the
  // variadic calling convention that libcurl's setter expects.
  decltype(&::curl_easy_setopt) easy_setopt = lib.Get<decltype(easy_setopt)>("curl_easy_setopt");
  decltype(&::curl_easy_getinfo) easy_getinfo = lib.Get<decltype(easy_getinfo)>("curl_easy_getinfo");
  decltype(&::curl_easy_perform) easy_perform = lib.Get<decltype(easy_perform)>("curl_easy_perform");
  decltype(&::curl_easy_pause) easy_pause = lib.Get<decltype(easy_pause)>("curl_easy_pause");
  decltype(&::curl_easy_strerror) easy_strerror = lib.Get<decltype(easy_strerror)>("curl_easy_strerror");
  decltype(&::curl_multi_init) multi_init = lib.Get<decltype(multi_init)>("curl_multi_init");
  decltype(&::curl_multi_cleanup) multi_cleanup = lib.Get<decltype(multi_cleanup)>("curl_multi_cleanup");
  decltype(&::curl_multi_add_handle) multi_add_handle = lib.Get<decltype(multi_add_handle)>("curl_multi_add_handle");
  decltype(&::curl_multi_remove_handle) multi_remove_handle =
      lib.Get<decltype(multi_remove_handle)>("curl_multi_remove_handle");
  decltype(&::curl_multi_perform) multi_perform = lib.Get<decltype(multi_perform)>("curl_multi_perform");
  decltype(&::curl_multi_poll) multi_poll = lib.Get<decltype(multi_poll)>("curl_multi_poll");
  decltype(&::curl_multi_wakeup) multi_wakeup = lib.Get<decltype(multi_wakeup)>("curl_multi_wakeup");
  decltype(&::curl_multi_info_read) multi_info_read = lib.Get<decltype(multi_info_read)>("curl_multi_info_read");
  decltype(&::curl_multi_setopt) multi_setopt = lib.Get<decltype(multi_setopt)>("curl_multi_setopt");
  decltype(&::curl_slist_append) slist_append = lib.Get<decltype(slist_append)>("curl_slist_append");
  decltype(&::curl_slist_free_all) slist_free_all = lib.Get<decltype(slist_free_all)>("curl_slist_free_all");
};

const Curl& curl() {
  static const Curl c;
  return c;
}

// Calls `set` with the one argument in `ap`, read as the type that
// `option`'s range stands for.
template <typename Set>
auto forwardByType(int option, va_list ap, Set set) {
  // The tests must run in ascending order, since each one checks just the upper bound of its
  // range. CURLOPT_NOBODY is 44, below 10000, and is read as long; CURLOPT_URL is 10002 and is
  // read as void*; CURLOPT_RESUME_FROM_LARGE is 30116, passes three tests and is read as
  // curl_off_t. Reading a type other than the one the caller passed is undefined behaviour.
  if (option < CURLOPTTYPE_OBJECTPOINT) return set(va_arg(ap, long));
  if (option < CURLOPTTYPE_FUNCTIONPOINT) return set(va_arg(ap, void*));
  // Function pointers are read as a function pointer type of their own, because the language
  // doesn't treat them as interchangeable with void*.
  if (option < CURLOPTTYPE_OFF_T) return set(va_arg(ap, AnyFunction));
  if (option < CURLOPTTYPE_BLOB) return set(va_arg(ap, curl_off_t));
  return set(va_arg(ap, void*));
}

}  // namespace
}  // namespace quorvand::core::lazylib

using quorvand::core::lazylib::curl;
using quorvand::core::lazylib::forwardByType;

extern "C" {

CURLcode curl_global_init(long flags) { return curl().global_init(flags); }
CURL* curl_easy_init() { return curl().easy_init(); }
void curl_easy_cleanup(CURL* h) { curl().easy_cleanup(h); }
void curl_easy_reset(CURL* h) { curl().easy_reset(h); }
CURLcode curl_easy_perform(CURL* h) { return curl().easy_perform(h); }
// May be called from a callback that libcurl runs during a transfer. The table was complete before
// that transfer could start, so curl() merely returns it.
CURLcode curl_easy_pause(CURL* h, int bitmask) { return curl().easy_pause(h, bitmask); }
const char* curl_easy_strerror(CURLcode code) { return curl().easy_strerror(code); }

CURLcode curl_easy_setopt(CURL* h, CURLoption option, ...) {
  va_list ap;
  va_start(ap, option);
  auto set = curl().easy_setopt;
  // The generic lambda is instantiated for the type that was read, so v enters libcurl's argument
  // list with that type. The result is held in rc so that va_end runs before the return.
  CURLcode rc = forwardByType(option, ap, [&](auto v) { return set(h, option, v); });
  va_end(ap);
  return rc;
}

// Every CURLINFO_* takes a pointer to the place that receives the value.
CURLcode curl_easy_getinfo(CURL* h, CURLINFO info, ...) {
  va_list ap;
  va_start(ap, info);
  // The pointee type doesn't matter here: a curl_off_t* or a char** arrives as one address and
  // libcurl writes through it according to info.
  void* out = va_arg(ap, void*);
  va_end(ap);
  return curl().easy_getinfo(h, info, out);
}

CURLM* curl_multi_init() { return curl().multi_init(); }
CURLMcode curl_multi_cleanup(CURLM* m) { return curl().multi_cleanup(m); }
CURLMcode curl_multi_add_handle(CURLM* m, CURL* h) { return curl().multi_add_handle(m, h); }
CURLMcode curl_multi_remove_handle(CURLM* m, CURL* h) { return curl().multi_remove_handle(m, h); }
CURLMcode curl_multi_perform(CURLM* m, int* running) { return curl().multi_perform(m, running); }
CURLMcode curl_multi_poll(CURLM* m, struct curl_waitfd extra[], unsigned int n, int timeout_ms, int* ret) {
  return curl().multi_poll(m, extra, n, timeout_ms, ret);
}
CURLMcode curl_multi_wakeup(CURLM* m) { return curl().multi_wakeup(m); }
CURLMsg* curl_multi_info_read(CURLM* m, int* left) { return curl().multi_info_read(m, left); }

CURLMcode curl_multi_setopt(CURLM* m, CURLMoption option, ...) {
  va_list ap;
  va_start(ap, option);
  auto set = curl().multi_setopt;
  // CURLMOPT_* numbers are built on the same type bases as CURLOPT_*, so one helper serves both:
  // CURLMOPT_MAXCONNECTS is 6 and is read as long.
  CURLMcode rc = forwardByType(option, ap, [&](auto v) { return set(m, option, v); });
  va_end(ap);
  return rc;
}

// Returns the head of the list, or null on failure, in which case the old list still exists and is
// still the caller's to free.
struct curl_slist* curl_slist_append(struct curl_slist* list, const char* s) {
  return curl().slist_append(list, s);
}
void curl_slist_free_all(struct curl_slist* list) { curl().slist_free_all(list); }

}  // extern "C"
