#include "core/thread_name.h"

#include <pthread.h>

#include <string>

namespace quorvand::core {

void NameThread(std::string_view name) {
  // Longer names are refused by the kernel, not cut.
  const std::string cut(name.substr(0, 15));
  pthread_setname_np(pthread_self(), cut.c_str());
}

}  // namespace quorvand::core
