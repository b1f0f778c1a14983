// A shared library opened on the first call of one of its functions.
//
// The executable starts many times for short commands (version, help, the
// child readers) and the daemon answers its health endpoint before it sends
// anything over HTTP; libraries that only some paths need (libcurl with its
// two dozen dependencies, libarchive, libsystemd) are therefore not named
// at link time but opened here when first used. Each of them has a file in
// this package (curl.cpp, archive.cpp, systemd.cpp) that defines the
// library's own C functions and forwards them, so the code that calls them
// includes the library's usual header and links this package instead of the
// library.
//
//   static const Library lib("libcurl.so.4");
//   auto* init = lib.Get<decltype(&curl_easy_init)>("curl_easy_init");
//
// A library or a function that cannot be found ends the process with status
// 1 and one line on standard error naming it, as the dynamic loader ends a
// program whose library is missing: the callers' contracts (a handle, an
// error code) stay those of the library itself. A Library is never closed;
// Get is safe to call from any thread.
#pragma once

namespace quorvand::core::lazylib {

class Library {
 public:
  // Opens the library (dlopen with immediate binding, symbols kept local).
  explicit Library(const char* soname);
  Library(const Library&) = delete;
  Library& operator=(const Library&) = delete;

  // The address of the function `name` of this library, as type F.
  template <typename F>
  F Get(const char* name) const {
    return reinterpret_cast<F>(symbol(name));
  }

 private:
  void* symbol(const char* name) const;

  const char* soname_;
  void* handle_;
};

}  // namespace quorvand::core::lazylib
