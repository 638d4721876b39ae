/*
 * Declares the abstract interface that the C calls of nfxsdk.h are carried out through, and the
 * process-wide pointer that chooses its implementation. InstallBackend swaps that pointer and
 * hands back the one before, which lets ScopedBackend stack a replacement and undo it. The
 * pointers are plain and carry no ownership here, so an installed object has to outlive its
 * installation. A caller registers an agent first, then starts sessions; the session block passed
 * to startSession is the argument that ties the later calls of that session together.
 */
#pragma once
// The back end behind the nfxsdk calls. A process installs one; each C call of nfxsdk.h goes to
// the same-named member of the installed back end, unchanged. The back end answers on the
// caller's thread and runs the session callbacks on threads of its own.
//
// Installing and removing happen while no call is in flight (at process start and end, or around
// a test); the pointer itself is atomic.

#include <cstdint>

#include "platform/nfxsdk/nfxsdk.h"

namespace nfx::nfxsdk {

// The methods are pure virtual, so an implementation must supply all of them, and a call added
// here has to be added to every implementation. Apart from FreeSnmpInetMib they answer with a
// 32-bit number, which for some calls is a plain value and not an error code: DeviceBackend, for
// instance, answers NFXOpenVxDHandle with 1 or 0.
class Backend {
public:
    // Virtual so that deleting an implementation through a Backend pointer runs its own
    // destructor, which in DeviceBackend stops the sessions and joins the threads.
    virtual ~Backend() = default;

    virtual std::uint32_t registerUserAgent(NfxAgentBlock* agent, const char* device_name) = 0;
    virtual std::uint32_t deregisterUserAgent(NfxAgentBlock* agent) = 0;
    virtual std::uint32_t queryAdapterIds(NfxAgentBlock* agent, NfxAdapterIdList* ids) = 0;
    virtual std::uint32_t queryMaxFilters(std::uint32_t driver_handle, std::uint32_t* maximum) = 0;
    virtual std::uint32_t setSessionLimit(std::uint32_t adapter_count) = 0;
    virtual std::uint32_t setURLARecords(NfxAgentBlock* agent,
                                         const NfxFilteredARBuffer* records) = 0;
    virtual std::uint32_t mapNFXUnloadEvent(NfxAgentBlock* agent, const NfxEventSink* event) = 0;
    virtual std::uint32_t unmapNFXUnloadEvent(NfxAgentBlock* agent, const NfxEventSink* event) = 0;
    virtual std::uint32_t mapNFXPnPEvent(NfxAgentBlock* agent, const NfxEventSink* event) = 0;
    virtual std::uint32_t unmapNFXPnPEvent(NfxAgentBlock* agent, const NfxEventSink* event) = 0;
    virtual std::uint32_t NFXOpenVxDHandle(const NfxEventSink* event) = 0;
    // DeviceBackend keys its sessions by the address of the block and keeps that pointer for its
    // callbacks, so the block must stay in place and alive until stopSession or releaseAdapter has
    // returned.
    virtual std::uint32_t startSession(NfxSessionBlock* session) = 0;
    virtual std::uint32_t getNFXServiceThreadId(NfxSessionBlock* session,
                                                std::uint32_t* thread_id) = 0;
    virtual std::uint32_t subscribeNFXEvents(NfxSessionBlock* session) = 0;
    virtual std::uint32_t syncAdapterStatus(NfxSessionBlock* session, std::uint32_t status) = 0;
    virtual std::uint32_t purgeFilters(NfxSessionBlock* session) = 0;
    virtual std::uint32_t unsubscribeNFXEvents(NfxSessionBlock* session) = 0;
    virtual std::uint32_t sendNFXServiceShutdown(NfxSessionBlock* session) = 0;
    // DeviceBackend joins its callback thread here and therefore refuses the call with
    // NFX_ERROR_WRONG_THREAD when a session callback makes it.
    virtual std::uint32_t stopSession(NfxSessionBlock* session) = 0;
    virtual std::uint32_t releaseAdapter(NfxSessionBlock* session) = 0;
    virtual std::uint32_t setAdapterDataSet(NfxSessionBlock* session,
                                            const NfxAdapterDataSet* data_set) = 0;
    virtual std::uint32_t getHardwareAddress(NfxSessionBlock* session,
                                             std::uint8_t address[NFX_HARDWARE_ADDRESS_SIZE]) = 0;
    virtual std::uint32_t setNfxCacheTimeout(NfxSessionBlock* session,
                                             const std::uint8_t* timeout) = 0;
    // The count in the table works both ways: the caller sets it to the room in its records, and
    // DeviceBackend sets it to the number written.
    virtual std::uint32_t getNFXCRTable(NfxSessionBlock* session, NfxCRTable* table,
                                        std::uint32_t thread_id, std::uint32_t process_id) = 0;
    virtual std::uint32_t setNFXCRMeters(NfxSessionBlock* session, std::uint32_t thread_id,
                                         std::uint32_t process_id, std::uint8_t mode) = 0;
    virtual std::uint32_t subscribeNFXCRMeters(NfxSessionBlock* session, std::uint32_t thread_id,
                                               std::uint32_t process_id) = 0;
    virtual std::uint32_t unsubscribeNFXCRMeters(NfxSessionBlock* session, std::uint32_t thread_id,
                                                 std::uint32_t process_id) = 0;
    virtual std::uint32_t setInboundConnections(NfxSessionBlock* session, std::uint8_t option) = 0;
    virtual std::uint32_t setAutosenseMode(NfxSessionBlock* session, std::uint8_t option) = 0;
    virtual std::uint32_t getTrafficMeters(NfxSessionBlock* session,
                                           NfxTrafficMeterBlock* meters) = 0;
    virtual std::uint32_t setTrafficMeters(NfxSessionBlock* session,
                                           const NfxTrafficMeterBlock* meters) = 0;
    virtual std::uint32_t disableApplicationFilters(NfxSessionBlock* session) = 0;
    virtual std::uint32_t resumeApplicationFilters(NfxSessionBlock* session) = 0;
    virtual std::uint32_t setFilter(NfxSessionBlock* session, const std::uint8_t* command,
                                    std::uint32_t length) = 0;
    virtual std::uint32_t editFilter(NfxSessionBlock* session, const std::uint8_t* command,
                                     std::uint32_t length) = 0;
    virtual std::uint32_t deleteFilter(NfxSessionBlock* session,
                                       const std::uint32_t* filter_id) = 0;
    virtual std::uint32_t setFilterList(NfxSessionBlock* session, const std::uint8_t* list,
                                        std::uint32_t length) = 0;
    virtual std::uint32_t setIATList(NfxSessionBlock* session, const std::uint8_t* list,
                                     std::uint32_t length) = 0;
    virtual std::uint32_t setIFTList(NfxSessionBlock* session, const std::uint8_t* list,
                                     std::uint32_t length) = 0;
    virtual std::uint32_t setICTList(NfxSessionBlock* session, const std::uint8_t* list,
                                     std::uint32_t length) = 0;
    // DeviceBackend reads the table selector out of the buffer before it overwrites the buffer
    // with the answer, so the caller fills that byte in beforehand.
    virtual std::uint32_t queryFilterListOids(NfxSessionBlock* session, std::uint8_t* buffer,
                                              std::uint32_t size) = 0;
    virtual std::uint32_t editApplicationFilter(NfxSessionBlock* session,
                                                const std::uint8_t* buffer,
                                                std::uint32_t length) = 0;
    virtual std::uint32_t setPromiscuousMode(NfxSessionBlock* session, std::uint32_t on) = 0;
    virtual std::uint32_t getMonitorRecordsLost(NfxSessionBlock* session, std::uint32_t* lost) = 0;
    virtual std::uint32_t InitSnmpInetMib() = 0;
    virtual void FreeSnmpInetMib() = 0;
    virtual std::uint32_t QuerySnmpIPAddress(const std::uint8_t* mac, std::uint32_t mac_length,
                                             std::uint32_t* addresses, std::uint32_t* masks,
                                             std::uint32_t capacity, std::uint8_t* count) = 0;
};

// Installs `backend` (nullptr removes it) and returns the one it replaces.
Backend* InstallBackend(Backend* backend);
// The installed back end, or nullptr.
Backend* CurrentBackend();

// Installs a back end for a scope and puts the previous one back at its end.
class ScopedBackend {
public:
    // The replaced pointer is captured in the same step that installs the new one. Nested scopes
    // must end in reverse order: with A installed, an inner scope for B remembers A and gives it
    // back.
    explicit ScopedBackend(Backend& backend) : previous_(InstallBackend(&backend)) {}
    // Also right when nothing was installed before: previous_ is then nullptr, and installing
    // nullptr removes the back end.
    ~ScopedBackend() { InstallBackend(previous_); }
    // A copy would put the previous back end back a second time, at the end of its own life.
    ScopedBackend(const ScopedBackend&) = delete;
    ScopedBackend& operator=(const ScopedBackend&) = delete;

private:
    // Borrowed, and nullptr when there was none; it must still be alive when the scope ends.
    Backend* previous_;
};

}  // namespace nfx::nfxsdk
