#include "protocol/service/named_objects.h"

#include "common/object_names.h"
#include "platform/kobj/objects.h"

namespace nfx::engine {

void SetConfigChangedEvent() {
    kobj::Event event;
    if (kobj::Event::Open(common::GlobalObjectName(kConfigChangedEventName),
                          kobj::kSynchronize | kobj::kModifyState, event) == 0) {
        (void)event.Set();
    }
}

}  // namespace nfx::engine
