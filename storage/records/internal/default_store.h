#pragma once
#include "storage/records/stream_store.h"

namespace nfx::storage::internal {

// The process's compound-file store.
StreamStore& DefaultStreamStore();

}  // namespace nfx::storage::internal
