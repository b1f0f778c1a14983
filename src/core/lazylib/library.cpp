#include "core/lazylib/library.h"

#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>
#include <string>

namespace quorvand::core::lazylib {
namespace {

[[noreturn]] void die(const std::string& what) {
  std::string line = "quorvand: " + what + "\n";
  std::fflush(stdout);
  // write(2) rather than stdio: the caller may hold stderr's lock through a
  // logger that is mid-line on another thread.
  ssize_t n = ::write(STDERR_FILENO, line.data(), line.size());
  (void)n;
  _exit(1);
}

std::string lastError() {
  const char* e = dlerror();
  return e != nullptr ? e : "unknown error";
}

}  // namespace

Library::Library(const char* soname) : soname_(soname), handle_(dlopen(soname, RTLD_NOW | RTLD_LOCAL)) {
  if (handle_ == nullptr) die(std::string("cannot load ") + soname + ": " + lastError());
}

void* Library::symbol(const char* name) const {
  dlerror();
  void* p = dlsym(handle_, name);
  if (p == nullptr) die(std::string("cannot find ") + name + " in " + soname_ + ": " + lastError());
  return p;
}

}  // namespace quorvand::core::lazylib
