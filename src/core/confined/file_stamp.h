// What tells a file from a later file the file system gives the same
// device and inode number: its birth time, where the file system keeps one,
// and its file handle (name_to_handle_at), whose generation number the file
// system changes when it hands the inode to a new file. The ctime would not
// do: any change of owner, mode or link count moves it.
//
//   auto born = confined::BirthOf(fd);     // nothing on a file system without birth times
//   auto handle = confined::HandleOf(fd);  // nothing where the file system gives no handles
//
// Plain functions over a descriptor the caller owns (O_PATH ones too);
// safe from any thread.
#pragma once

#include <fcntl.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

namespace quorvand::core::confined {

// struct file_handle with room for the largest handle, for
// name_to_handle_at and open_by_handle_at.
struct FileHandleBuf {
  struct file_handle Head;
  std::array<unsigned char, MAX_HANDLE_SZ> Room;
};

// The birth time of the file open as fd (seconds, nanoseconds), when its
// file system keeps one.
std::optional<std::pair<int64_t, uint32_t>> BirthOf(int fd);

// The file handle of the file open as fd (its type and bytes), when its
// file system gives one.
std::optional<std::pair<int, std::string>> HandleOf(int fd);

}  // namespace quorvand::core::confined
