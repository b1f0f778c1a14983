// The journal input's two position stores over the instance's state: the
// settings store for the host journal and the acknowledgement database for
// container journals. Both are as safe to share as what they wrap.
#pragma once

#include <memory>

#include "pipeline/input/file/db/ack_db.h"
#include "pipeline/input/journald/input.h"
#include "settings/store.h"

namespace quorvand::pipeline::input::journald {

// Each result keeps what it wraps alive.
std::shared_ptr<HostJournaldStore> HostStoreOf(std::shared_ptr<settings::Store> store);
std::shared_ptr<ContainerJournaldAckDB> ContainerStoreOf(std::shared_ptr<file::db::AckDB> db);

}  // namespace quorvand::pipeline::input::journald
