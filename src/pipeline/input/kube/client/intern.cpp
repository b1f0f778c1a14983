/*
 * Looks maps up by content in one process-wide pool made on first use; a null map is answered
 * before the pool is touched.
 */
#include "pipeline/input/kube/client/intern.h"

#include "pipeline/input/kube/client/shared_pool.h"

namespace quorvand::pipeline::input::kube::client {

namespace {

SharedPool<StringMap>& thePool() {
  static auto* p = new SharedPool<StringMap>;  // process-wide; outlives every record
  return *p;
}

}  // namespace

SharedStringMap InternMap(const StringMap* m) {
  if (m == nullptr) return nullptr;
  return thePool().Get(*m);
}

size_t internedMaps() { return thePool().Size(); }

}  // namespace quorvand::pipeline::input::kube::client
