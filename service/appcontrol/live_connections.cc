/*
 * Copies the live connection rows into the block shared with the console, on request only. A
 * change of the connections reaches PublishConnections through the hook that
 * InstallConnectionPublisher sets. It tests the request event, writes the rows and then their
 * count, and sets the ready event last, so the console is told only of a finished table.
 */
#include "service/appcontrol/live_connections.h"

#include <cstring>
#include <mutex>
#include <vector>

#include "common/object_names.h"
#include "protocol/service/shared_block.h"
#include "service/appcontrol/application_data.h"
#include "service/engine/named_objects.h"

namespace nfx::appcontrol {
namespace {

struct ViewEvents {
    std::mutex lock;  // guards request, ready
    kobj::Event request, ready;
};

ViewEvents& Events() {
    static ViewEvents* events = new ViewEvents;  // outlives the task threads at exit
    return *events;
}

}  // namespace

void WriteConnections(const ApplicationData& data, engine::SharedBlockView& block, bool locked) {
    static_assert(sizeof(ConnectionRow) == engine::kConnectionRowSize);
    // Room for the block's full capacity, but only the first count rows are copied: older rows
    // stay in the block behind them, and a reader must go by the count.
    std::vector<ConnectionRow> rows(engine::kConnectionCapacity);
    const std::uint32_t count = data.ExportConnections(rows, locked);
    std::memcpy(block.bytes().data() + engine::block::kConnections, rows.data(),
                count * sizeof(ConnectionRow));
    block.SetU32(engine::block::kConnectionCount, count);
}

void PublishConnections(const ApplicationData& data) {
    ViewEvents& events = Events();
    std::lock_guard lock(events.lock);
    constexpr std::uint32_t kRights = kobj::kSynchronize | kobj::kModifyState;
    if (!events.request.IsValid()) {
        (void)kobj::Event::Open(common::GlobalObjectName(engine::kAppViewRequestEventName), kRights,
                                events.request);
    }
    // A wait of 0 only tests the event, so the thread that changed the connections does not block
    // on it. An event that could not be opened is tried again at the next change.
    if (!events.request.IsValid() || !events.request.WaitFor(0)) return;
    engine::Factory& factory = engine::Factory::Instance();
    if (!factory.HasSharedBlock()) return;
    engine::SharedBlockView block = factory.GetSharedBlock();
    if (!block.valid()) return;
    WriteConnections(data, block, true);
    if (!events.ready.IsValid()) {
        (void)kobj::Event::Open(common::GlobalObjectName(engine::kAppViewReadyEventName), kRights,
                                events.ready);
    }
    if (events.ready.IsValid()) (void)events.ready.Set();
}

void InstallConnectionPublisher() {
    ApplicationData::Instance()->SetPublishHook(
        [](const ApplicationData& data) { PublishConnections(data); });
}

}  // namespace nfx::appcontrol
