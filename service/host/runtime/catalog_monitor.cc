#include "service/host/runtime/catalog_monitor.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <future>

#include "common/object_names.h"
#include "platform/base/clock.h"
#include "platform/registry/registry.h"
#include "platform/winsock/catalog.h"
#include "service/host/runtime/lsp_installer.h"
#include "service/host/runtime/service_flags.h"
#include "service/host/runtime/thread_join.h"
#include "service/host/stores/service_log.h"
#include "service/host/stores/service_settings.h"

namespace nfx::host {

bool WS2ProtocolCatalogChanged() {
    winsock::CatalogCounters live;
    if (winsock::ReadCounters(live) != 0) {
        NFX_SERVICE_LOG("E", "WS2ProtocolCatalogChanged",
                        "WinSock2 Protocol_Catalog9 registry key does not exist");
        return false;
    }
    const auto entries =
        reg::ReadDword(reg::RootKey::kLocalMachine, kSavedCatalogKey, "Num_Catalog_Entries");
    const auto next =
        reg::ReadDword(reg::RootKey::kLocalMachine, kSavedCatalogKey, "Next_Catalog_Entry_ID");
    if (!entries || !next) {
        NFX_SERVICE_LOG("E", "WS2ProtocolCatalogChanged",
                        "Zanthor Protocol_Catalog9 registry key does not exist");
        return false;
    }
    return *entries != live.entries || *next != live.next_id;
}

void SetHalt9xService() {
    reg::Key key;
    if (reg::Key::Open(reg::RootKey::kLocalMachine, kParametersKey, reg::Access::kReadWrite, key) ==
        0) {
        (void)key.SetDword("Halt9xService", ReadHaltValue());
    }
}

void AuditWS2ProtocolCatalog(int reason) {
    constexpr const char* kFunction = "AuditWS2ProtocolCatalog";
    if (IsOurLspPresent() != 1) {
        NFX_SERVICE_LOG("I", kFunction, "LSP is not installed");
        return;
    }
    if (!WS2ProtocolCatalogChanged()) return;
    NFX_SERVICE_LOG("I", kFunction, "WinSock2 protocol catalog change detected");
    if (reason == 2) {
        NFX_SERVICE_LOG("I", kFunction, "Velmora service stopped automatically");
        SetHalt9xService();
        return;
    }
    if (!RemoveLsp()) {
        NFX_SERVICE_LOG("E", kFunction, "Failed to uninstall LSP");
        return;
    }
    NFX_SERVICE_LOG("I", kFunction, "LSP uninstalled");
    if (InstallLsp()) {
        NFX_SERVICE_LOG("I", kFunction, "LSP installed");
    } else {
        NFX_SERVICE_LOG("E", kFunction, "Failed to install LSP");
    }
}

CatalogMonitor::~CatalogMonitor() { Stop(); }

bool CatalogMonitor::Start() {
    if (running()) return true;
    wake_fd_ = ::eventfd(0, EFD_CLOEXEC);
    if (wake_fd_ < 0) return false;
    try {
        StartThreadAndWaitBegun([this](std::promise<void>* begun) { Run(begun); }, thread_, ended_);
    } catch (const std::system_error&) {
        ::close(wake_fd_);
        wake_fd_ = -1;
        return false;
    }
    return true;
}

void CatalogMonitor::Stop() {
    if (!running()) return;
    const std::uint64_t one = 1;
    (void)!::write(wake_fd_, &one, sizeof one);
    JoinReporting(thread_, ended_, "StopPCCMThread");
    ::close(wake_fd_);
    wake_fd_ = -1;
}

void CatalogMonitor::Run(std::promise<void>* begun) {
    constexpr const char* kFunction = "WS2CatalogChangeMonitor";
    NFX_SERVICE_LOG("I", kFunction,
                    "WinSock2 protocol catalog change monitor thread created (0x%08x)",
                    platform::CurrentThreadId());
    begun->set_value();
    // The watch comes first: once the edit events exist, an installer of ours may edit, and an
    // edit the watch missed would leave its events set for the next program's edit.
    const ServiceFlags& flags = flags_;
    reg::Key key;
    reg::ChangeWatch watch;
    bool open = reg::Key::Open(reg::RootKey::kLocalMachine, winsock::kCatalogKey,
                               reg::Access::kRead, key) == 0 &&
                key.Watch(true, reg::kNotifyLastSet | reg::kNotifyName, watch) == 0;
    kobj::Event begin;
    kobj::Event end;
    kobj::Mutex lock;
    // Named after the system's rule, without a descriptor; created not signalled (an existing one
    // is opened as it is).
    (void)kobj::Event::Create(common::GlobalObjectName(kCatalogChangeBeginEvent), true, false,
                              nullptr, begin);
    (void)kobj::Event::Create(common::GlobalObjectName(kCatalogChangeEndEvent), true, false,
                              nullptr, end);
    (void)kobj::Mutex::Create(common::GlobalObjectName(kCatalogEditLock), false, nullptr, lock);
    if (begin.IsValid() && end.IsValid()) {
        while (open) {
            pollfd fds[2] = {{watch.fd(), POLLIN, 0}, {wake_fd_, POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0 && errno != EINTR) break;
            if ((fds[1].revents & POLLIN) != 0 || flags.AnySet()) break;
            if (watch.Wait(0) != 0) continue;  // the hive changed elsewhere
            // With the lock, an edit of ours is either over (both events set) or not begun, and
            // one that comes later finds the events reset and its changes not yet drained.
            const auto report_overrun = [&] {
                NFX_SERVICE_LOG("E", kFunction,
                                "The catalog edit did not end within %u s; watching again",
                                kCatalogEditLockBoundMs / 1000);
            };
            const bool locked = lock.IsValid() && lock.WaitFor(kCatalogEditLockBoundMs);
            if (lock.IsValid() && !locked) report_overrun();
            if (begin.WaitFor(0)) {
                NFX_SERVICE_LOG("I", kFunction,
                                "Velmora initiated WinSock2 protocol catalog change event");
                if (!lock.IsValid() && !end.WaitFor(kCatalogEditLockBoundMs)) report_overrun();
                // The edit's later writes are ours too.
                while (watch.Wait(0) == 0) {
                }
            } else {
                // Not drained: another program's edit may still be writing, and its later writes
                // must wake the audit again.
                AuditWS2ProtocolCatalog(2);
            }
            (void)begin.Reset();
            (void)end.Reset();
            if (locked) (void)lock.Release();
        }
    }
    NFX_SERVICE_LOG("I", kFunction,
                    "WinSock2 protocol catalog change monitor thread terminated (0x%08x)",
                    platform::CurrentThreadId());
}

}  // namespace nfx::host
