#include "core/confined/file_stamp.h"

#include <fcntl.h>
#include <sys/stat.h>


namespace quorvand::core::confined {

std::optional<std::pair<int64_t, uint32_t>> BirthOf(int fd) {
  struct statx sx {};
  if (::statx(fd, "", AT_EMPTY_PATH | AT_STATX_DONT_SYNC, STATX_BTIME, &sx) != 0 || (sx.stx_mask & STATX_BTIME) == 0)
    return std::nullopt;
  return std::pair<int64_t, uint32_t>{sx.stx_btime.tv_sec, sx.stx_btime.tv_nsec};
}

std::optional<std::pair<int, std::string>> HandleOf(int fd) {
  FileHandleBuf h{};
  h.Head.handle_bytes = MAX_HANDLE_SZ;
  int mountId = 0;
  if (::name_to_handle_at(fd, "", &h.Head, &mountId, AT_EMPTY_PATH) != 0) return std::nullopt;
  return std::pair<int, std::string>{h.Head.handle_type,
                                     std::string(reinterpret_cast<const char*>(h.Head.f_handle), h.Head.handle_bytes)};
}

}  // namespace quorvand::core::confined
