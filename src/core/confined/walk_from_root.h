// The way to a name the operator configured for the process's own files
// (the log file, the data path), walked from "/" one name at a time and
// judged on what each step opened, so that no account other than root and
// the process's own can lead the name elsewhere.
//
//   auto to = confined::WalkFromRoot("/var/log/quorvand.log", kLogWords);
//   if (!to) return to.error();   // "the folder /var/log … is writable by every account: …"
//   int fd = openat(to->Folder.Get(), to->Name.c_str(), O_WRONLY | O_NOFOLLOW | …);
//   if (to->Shared) …             // the name is in a folder others may write
//
// Every folder on the way is opened with O_PATH | O_NOFOLLOW from the one
// before it and must be owned by root or the process's account. A folder
// every account may write is passed through only with the sticky bit
// (/tmp), as others can neither rename nor remove what is not theirs
// there. A symbolic link is followed only in a folder no other account may
// write (shared_folder.h: by mode, group or ACL): the link's text is walked
// in its place, from "/" again, judged alike (at most 40 links). A link in
// a shared folder is refused, whoever made it. The last name is not
// opened: the caller opens it beneath Folder without following a link.
//
// A plain function; safe from any thread.
#pragma once

#include <optional>
#include <string>

#include "core/confined/shared_folder.h"
#include "core/error.h"
#include "core/unique_fd.h"

namespace quorvand::core::confined {

// How refusals name what the walk leads to, and what to do instead.
struct WalkWords {
  std::string What;   // "the log file": refusals say "on the way to the log file /x"
  std::string Place;  // "the log's place": "… could put a file or a link in the log's place"
  std::string Own;    // "name a log file in a folder of quorvand's own (such as …)"
  // Whether the name itself may be in a folder every account may write
  // (sticky): false refuses it there.
  bool InEveryonesFolder = false;
};

struct WalkedTo {
  UniqueFd Folder;    // O_PATH: the folder that holds Name
  std::string Name;   // one plain name (never "", "." or "..")
  std::string Where;  // Folder's path as walked, for messages
  std::optional<Writer> Shared;  // who else may write Folder
};

// Walks path (relative ones from the working folder; trailing "/" and "/."
// are taken away first, so "…/link/" names the link). Errors: a refusal in
// words that name the folder or link, who may write it and what to change;
// or SysError("open", path, errno) when a step cannot be opened (ENOENT,
// EACCES, ENOTDIR, ELOOP past 40 links).
Result<WalkedTo> WalkFromRoot(const std::string& path, const WalkWords& words);

}  // namespace quorvand::core::confined
