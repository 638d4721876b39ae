#include "service/engine/configurator.h"

#include "common/object_names.h"
#include "common/system_error.h"
#include "common/trace_log.h"
#include "platform/base/status.h"
#include "platform/base/thread_priority.h"
#include "service/engine/command_channel.h"
#include "service/engine/named_objects.h"
#include "storage/records/adapter_store.h"
#include "storage/storage_manager.h"

namespace nfx::engine {
namespace {

using common::TraceLog;

constexpr std::uint32_t kRights = kobj::kSynchronize | kobj::kModifyState;

}  // namespace

Configurator::Configurator(StopEvent stop_event, CommandHandlers& handlers)
    : ServiceTask(std::move(stop_event)), handlers_(handlers) {}

void Configurator::RunCommand(kobj::Event& configure, kobj::Event& done) {
    SharedBlockView block = Factory::Instance().HasSharedBlock()
                                ? Factory::Instance().GetSharedBlock()
                                : SharedBlockView{};
    if (!block.valid()) {
        TraceLog(common::kTraceError, "Configurator: Command processing failed [%08x]",
                 kResultSharedMemory);
        (void)configure.Reset();
        return;
    }
    const std::uint32_t sequence = block.PostSequence().load(std::memory_order_acquire);
    const ConfigCommand record = block.ReadCommand();
    CommandRequest request{record.adapter_group, record.instance, record.parameter,
                           record.check_word,    record.code,     kResultSuccess};
    Execute execute(handlers_, CommandCheckWord());
    {
        // A command runs ahead of other work; the thread's own priority comes back after it.
        const platform::ScopedThreadPriority priority(platform::kThreadPriorityHighest);
        block.SetCommandResult(execute(request));
    }
    block.CompletedSequence().store(sequence, std::memory_order_release);
    // The event is cleared only for the command that ran. A poster that gave up on it may have
    // posted the next one meanwhile: then the event is set again, and that command runs next.
    (void)configure.Reset();
    if (block.PostSequence().load(std::memory_order_acquire) != sequence) (void)configure.Set();
    (void)done.Set();
}

void Configurator::Shutdown(Execute& execute) {
    TraceLog(common::kTraceInformation, "Configurator: Shutdown is in progress...");
    storage::AdapterTable table;
    if (table.Load()) {
        for (const storage::AdapterRecord& adapter : table.records()) {
            if (adapter.role != 1 && adapter.role != 2) continue;
            CommandRequest request{0,
                                   adapter.instance,
                                   0xFFFFFFFF,
                                   CommandCheckWord(),
                                   kCmdDisableAdapter,
                                   kResultSuccess};
            (void)execute(request);
        }
    }
    if (Factory::Instance().HasSharedBlock())
        Factory::Instance().GetSharedBlock().ClearConnections();
}

std::uint32_t Configurator::Run() {
    running_.store(true);
    ConfiguratorReady& ready = ConfiguratorReady::Instance();
    kobj::Event configure;
    const platform::Status opened =
        kobj::Event::Open(common::GlobalObjectName(kConfigureEventName), kRights, configure);
    if (opened != 0) {
        TraceLog(common::kTraceError, "Configurator: Open configure event failed [%s]",
                 common::SystemErrorText(opened).c_str());
        return 0;
    }
    kobj::Event done;
    (void)kobj::Event::Open(common::GlobalObjectName(kCommandDoneEventName), kRights, done);
    ready.Open();
    ready.SetIdle();
    TraceLog(common::kTraceInformation, "Configurator: Successfully initialized");
    for (;;) {
        const kobj::WaitResult r =
            kobj::WaitForMultiple({&stop_event(), &configure}, false, platform::kInfinite);
        ready.SetBusy();
        if (r.status == kobj::WaitStatus::kSignalled && r.index == 1) {
            RunCommand(configure, done);
            ready.SetIdle();
            continue;
        }
        if (r.status == kobj::WaitStatus::kSignalled && r.index == 0) {
            Execute execute(handlers_, CommandCheckWord());
            Shutdown(execute);
        } else {
            TraceLog(common::kTraceError, "Configurator: Invalid wait reason received [%s]",
                     common::SystemErrorText(r.error).c_str());
        }
        break;
    }
    // Posters of this process that still wait learn that no answer will come.
    (void)configure.Reset();
    ready.Close();
    if (done.IsValid()) (void)done.Set();
    storage::StorageManager::Instance().Close(storage::StoragePath(storage::kGroupFile));
    storage::StorageManager::Instance().Close(storage::StoragePath(storage::kAdapterFile));
    TraceLog(common::kTraceInformation, "Configurator: Ended");
    return 1;
}

}  // namespace nfx::engine
