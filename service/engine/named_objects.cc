#include "service/engine/named_objects.h"

#include <unistd.h>

#include <vector>

#include "common/object_names.h"
#include "common/security.h"
#include "common/shared_memory.h"
#include "common/system_error.h"
#include "common/trace_log.h"
#include "platform/base/status.h"
#include "platform/kobj/file_mapping.h"
#include "service/engine/adapter_table.h"
#include "service/engine/alert_helpers.h"
#include "service/engine/dns_cache/dns_manager.h"
#include "service/engine/object_registry.h"

namespace nfx::engine {
namespace {

using common::TraceLog;

// The command objects: creator and administrators only.
constexpr kobj::ObjectSecurity kCommandSecurity = kobj::DefaultObjectSecurity();

// The administrators' descriptor on the NT family, none on Windows 9x.
kobj::ObjectSecurity PublishedSecurity() {
    common::SecurityDescriptor descriptor;
    common::AccessList* list = common::BuildAdminSDIfNT(&descriptor);
    common::SecurityAttributes attributes{list != nullptr ? &descriptor : nullptr, false};
    const kobj::ObjectSecurity security =
        list != nullptr ? common::ObjectSecurityFor(&attributes) : kobj::UserObjectSecurity();
    common::FreeAdminSD(list);
    return security;
}

bool Created(platform::Status status) {
    return status == platform::kSuccess || status == platform::kErrorAlreadyExists;
}

}  // namespace

std::uint32_t IchNamedObjects::Init() {
    Factory& factory = Factory::Instance();
    SharedBlockView block = factory.GetSharedBlock();
    const kobj::ObjectSecurity published = PublishedSecurity();
    platform::Status last_error = 0;
    auto note = [&last_error](platform::Status status) {
        if (!Created(status)) last_error = status;
    };
    using common::GlobalObjectName;
    note(kobj::Event::Create(GlobalObjectName(kConfigureEventName), true, false, &kCommandSecurity,
                             configure_event));
    note(kobj::Event::Create(GlobalObjectName(kTimerWakeEventName), true, false, &published,
                             timer_wake_event));
    note(kobj::Event::Create(GlobalObjectName(kConfigChangedEventName), true, false, &published,
                             config_changed_event));
    note(kobj::Event::Create(GlobalObjectName(kAppViewReadyEventName), true, false, &published,
                             app_view_ready_event));
    note(kobj::Event::Create(GlobalObjectName(kAppViewRequestEventName), true, false, &published,
                             app_view_request_event));
    note(kobj::Semaphore::Create(GlobalObjectName(kConfigureSemaphoreName), 1, 1, &kCommandSecurity,
                                 configure_semaphore));
    note(kobj::Event::Create(GlobalObjectName(kCommandDoneEventName), false, false,
                             &kCommandSecurity, command_done_event));
    if (!configure_event.IsValid() || !timer_wake_event.IsValid() ||
        !config_changed_event.IsValid() || !app_view_ready_event.IsValid() ||
        !configure_semaphore.IsValid() || !command_done_event.IsValid()) {
        TraceLog(common::kTraceError, "Init: Unable to create event(s) [%s]",
                 common::SystemErrorText(last_error).c_str());
    }
    if (!block.valid()) return 1;
    block.ServiceInstance().store(OwnProcessToken(), std::memory_order_release);
    (void)LoadDnsCacheFiles();
    (void)RefreshSharedAdapterTable();
    return 0;
}

void IchNamedObjects::Close() {
    configure_event.Close();
    timer_wake_event.Close();
    config_changed_event.Close();
    app_view_ready_event.Close();
    app_view_request_event.Close();
    configure_semaphore.Close();
    command_done_event.Close();
}

Factory::Factory() = default;
Factory::~Factory() = default;

namespace {
// Which factory Instance returns: the process's one seam to its engine's state, since the engine's
// entry points (the drivers' alert threads, the posters' hook) carry no pointer of their own.
std::mutex g_installed_lock;               // guards g_installed
std::vector<Factory*> g_installed;         // in the order installed
std::atomic<Factory*> g_current{nullptr};  // g_installed's last; null: the process's own
}  // namespace

Factory& Factory::Instance() {
    if (Factory* installed = g_current.load(std::memory_order_acquire)) return *installed;
    static Factory* const own = new Factory();
    return *own;
}

void Factory::Install(Factory& factory) {
    std::lock_guard lock(g_installed_lock);
    g_installed.push_back(&factory);
    g_current.store(&factory, std::memory_order_release);
}

void Factory::Remove(Factory& factory) {
    std::lock_guard lock(g_installed_lock);
    std::erase(g_installed, &factory);
    g_current.store(g_installed.empty() ? nullptr : g_installed.back(), std::memory_order_release);
}

SharedBlockView Factory::GetSharedBlock() {
    std::lock_guard lock(shared_lock_);
    if (block_created_) return block_view_;
    block_.reset();
    const std::string name = common::GlobalObjectName(kServiceSharedBlockName);
    // The block holds the activity, connection and trust tables, which name every user's
    // programs and peers: no descriptor, so it is the service's and the administrators' alone
    // (mode 0660, the administrators' group). The administrators' descriptor would let every user
    // read it, and a user who may only read cannot use the block anyway (its users map it for
    // reading and writing).
    std::unique_ptr<common::SharedMemoryView> view;
    platform::Status failure = 0;
    // A block found under the name that is too small, of another size or of an owner not
    // accepted is never used: its name is taken away and a block of our own made in its place.
    for (int attempt = 0; attempt < 2 && !view; ++attempt) {
        auto candidate = std::make_unique<common::SharedMemoryView>();
        try {
            candidate->Create(kServiceSharedBlockSize, name, nullptr);
            failure =
                candidate->size() == kServiceSharedBlockSize ? 0 : platform::kErrorInvalidData;
        } catch (const common::SystemErrorException& e) {
            failure = e.code();
        }
        if (failure == 0) {
            view = std::move(candidate);
        } else if (attempt == 0 && (failure == platform::kErrorInvalidData ||
                                    failure == platform::kErrorAccessDenied)) {
            TraceLog(common::kTraceError,
                     "Factory: Discarding the shared memory found under its name [%s]",
                     common::SystemErrorText(failure).c_str());
            candidate.reset();
            if (kobj::RemoveMappingName(name) != 0) break;
        }
    }
    SharedBlockView block;
    if (view) {
        block = SharedBlockView(
            std::span<std::byte>(static_cast<std::byte*>(view->view()), view->size()));
    }
    if (!block.valid()) {
        TraceLog(
            common::kTraceError, "Factory: Error creating shared memory [%s]",
            common::SystemErrorText(failure != 0 ? failure : platform::kErrorInvalidData).c_str());
        return {};
    }
    if (view->created_new()) block.InitialiseNew(static_cast<std::uint32_t>(::getpid()));
    block_ = std::move(view);
    block_view_ = block;
    block_created_ = true;
    return block;
}

bool Factory::HasSharedBlock() {
    std::lock_guard lock(shared_lock_);
    return block_created_;
}

ObjectRegistry& Factory::GetObjectRegistry() {
    std::lock_guard lock(registry_lock_);
    if (!registry_) registry_ = std::make_unique<ObjectRegistry>();
    return *registry_;
}

NameRefIndex& Factory::GetNameRefIndex() {
    std::lock_guard lock(shared_lock_);
    if (!names_) names_ = std::make_unique<NameRefIndex>();
    return *names_;
}

DnsManager& Factory::GetDnsManager() {
    std::lock_guard lock(dns_lock_);
    if (!dns_) dns_ = std::make_unique<DnsManager>(ReadDnsSettings());
    return *dns_;
}

bool Factory::Cleanup(bool tasks_stopped) {
    if (!tasks_stopped) {
        TraceLog(common::kTraceError,
                 "Factory: Tasks are still running, the factory is left in place");
        return false;
    }
    {
        std::lock_guard lock(registry_lock_);
        registry_.reset();
        ProcessUserSlots().Clear();  // the slots of the policies just dropped
    }
    {
        std::lock_guard lock(shared_lock_);
        names_.reset();
        block_.reset();
        block_view_ = {};
        block_created_ = false;
    }
    TraceLog(common::kTraceInformation, "Factory: Cleaned up factory");
    return true;
}

}  // namespace nfx::engine
