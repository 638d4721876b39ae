#include "storage/records/stream_store.h"

#include <atomic>

#include "storage/records/internal/default_store.h"

namespace nfx::storage {
namespace {

std::atomic<StreamStore*> installed_store{nullptr};

}  // namespace

StreamStore& CurrentStreamStore() {
    StreamStore* store = installed_store.load(std::memory_order_acquire);
    return store != nullptr ? *store : internal::DefaultStreamStore();
}

void SetStreamStore(StreamStore* store) { installed_store.store(store, std::memory_order_release); }

}  // namespace nfx::storage
