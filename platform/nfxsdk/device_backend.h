#pragma once
// The back end of nfxsdk that reaches the packet filter engine's device "nfxdrvs" through its
// daemon's socket (device_protocol.h). Each library call becomes the engine's control code with
// its record conversion: adapter numbers from the session block, rings from the session's shared
// buffers, addresses of alerts turned to network order, alert text 3 cut at 64 bytes, DNS alerts
// (207, 208) turned into A-records.
//
// Threads: every member may be called from any thread, but the calls on one session block are not
// made while its stopSession or releaseAdapter runs (the service's adapter thread owns its block);
// one mutex serialises the requests on the
// agent's socket (`socket_mutex_`, taken last: no other lock is taken while it is held). Each open
// session has two threads, started by startSession and joined by stopSession or releaseAdapter:
// its drain thread waits on the capture ring's eventfd and, while the session is subscribed,
// moves the captured frames into the session's monitor queue (its own lock, held for one push;
// frames that find the queue full are counted, and with those the engine counts in the ring,
// getMonitorRecordsLost); it runs at a real-time priority where it may. Its delivery thread waits
// on the alert ring's eventfd and the queue's and hands each alert and each queued frame to the
// session's callbacks, with no lock held. Captures are stamped with the engine's clock, which
// keeps local time: the monitor records carry UTC, except on the Windows 9x family, where the
// service converts them itself. The agent has a
// watcher thread while an unload or plug-and-play event is mapped: it sets the plug-and-play
// sink when the engine signals an adapter open, and the unload sink when the daemon goes away.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/nfxsdk/backend.h"

namespace nfx::nfxsdk {

class DeviceBackend final : public Backend {
public:
    // socket_path empty: the socket in the run folder in force.
    explicit DeviceBackend(std::string socket_path = {});
    ~DeviceBackend() override;  // stops every session still open and closes the socket
    DeviceBackend(const DeviceBackend&) = delete;
    DeviceBackend& operator=(const DeviceBackend&) = delete;

    std::uint32_t registerUserAgent(NfxAgentBlock* agent, const char* device_name) override;
    std::uint32_t deregisterUserAgent(NfxAgentBlock* agent) override;
    std::uint32_t queryAdapterIds(NfxAgentBlock* agent, NfxAdapterIdList* ids) override;
    std::uint32_t queryMaxFilters(std::uint32_t driver_handle, std::uint32_t* maximum) override;
    std::uint32_t setSessionLimit(std::uint32_t adapter_count) override;
    std::uint32_t setURLARecords(NfxAgentBlock* agent, const NfxFilteredARBuffer* records) override;
    std::uint32_t mapNFXUnloadEvent(NfxAgentBlock* agent, const NfxEventSink* event) override;
    std::uint32_t unmapNFXUnloadEvent(NfxAgentBlock* agent, const NfxEventSink* event) override;
    std::uint32_t mapNFXPnPEvent(NfxAgentBlock* agent, const NfxEventSink* event) override;
    std::uint32_t unmapNFXPnPEvent(NfxAgentBlock* agent, const NfxEventSink* event) override;
    std::uint32_t NFXOpenVxDHandle(const NfxEventSink* event) override;
    std::uint32_t startSession(NfxSessionBlock* session) override;
    std::uint32_t getNFXServiceThreadId(NfxSessionBlock* session,
                                        std::uint32_t* thread_id) override;
    std::uint32_t subscribeNFXEvents(NfxSessionBlock* session) override;
    std::uint32_t syncAdapterStatus(NfxSessionBlock* session, std::uint32_t status) override;
    std::uint32_t purgeFilters(NfxSessionBlock* session) override;
    std::uint32_t unsubscribeNFXEvents(NfxSessionBlock* session) override;
    std::uint32_t sendNFXServiceShutdown(NfxSessionBlock* session) override;
    std::uint32_t stopSession(NfxSessionBlock* session) override;
    std::uint32_t releaseAdapter(NfxSessionBlock* session) override;
    std::uint32_t setAdapterDataSet(NfxSessionBlock* session,
                                    const NfxAdapterDataSet* data_set) override;
    std::uint32_t getHardwareAddress(NfxSessionBlock* session,
                                     std::uint8_t address[NFX_HARDWARE_ADDRESS_SIZE]) override;
    std::uint32_t setNfxCacheTimeout(NfxSessionBlock* session,
                                     const std::uint8_t* timeout) override;
    std::uint32_t getNFXCRTable(NfxSessionBlock* session, NfxCRTable* table,
                                std::uint32_t thread_id, std::uint32_t process_id) override;
    std::uint32_t setNFXCRMeters(NfxSessionBlock* session, std::uint32_t thread_id,
                                 std::uint32_t process_id, std::uint8_t mode) override;
    std::uint32_t subscribeNFXCRMeters(NfxSessionBlock* session, std::uint32_t thread_id,
                                       std::uint32_t process_id) override;
    std::uint32_t unsubscribeNFXCRMeters(NfxSessionBlock* session, std::uint32_t thread_id,
                                         std::uint32_t process_id) override;
    std::uint32_t setInboundConnections(NfxSessionBlock* session, std::uint8_t option) override;
    std::uint32_t setAutosenseMode(NfxSessionBlock* session, std::uint8_t option) override;
    std::uint32_t getTrafficMeters(NfxSessionBlock* session, NfxTrafficMeterBlock* meters) override;
    std::uint32_t setTrafficMeters(NfxSessionBlock* session,
                                   const NfxTrafficMeterBlock* meters) override;
    std::uint32_t disableApplicationFilters(NfxSessionBlock* session) override;
    std::uint32_t resumeApplicationFilters(NfxSessionBlock* session) override;
    std::uint32_t setFilter(NfxSessionBlock* session, const std::uint8_t* command,
                            std::uint32_t length) override;
    std::uint32_t editFilter(NfxSessionBlock* session, const std::uint8_t* command,
                             std::uint32_t length) override;
    std::uint32_t deleteFilter(NfxSessionBlock* session, const std::uint32_t* filter_id) override;
    std::uint32_t setFilterList(NfxSessionBlock* session, const std::uint8_t* list,
                                std::uint32_t length) override;
    std::uint32_t setIATList(NfxSessionBlock* session, const std::uint8_t* list,
                             std::uint32_t length) override;
    std::uint32_t setIFTList(NfxSessionBlock* session, const std::uint8_t* list,
                             std::uint32_t length) override;
    std::uint32_t setICTList(NfxSessionBlock* session, const std::uint8_t* list,
                             std::uint32_t length) override;
    std::uint32_t queryFilterListOids(NfxSessionBlock* session, std::uint8_t* buffer,
                                      std::uint32_t size) override;
    std::uint32_t editApplicationFilter(NfxSessionBlock* session, const std::uint8_t* buffer,
                                        std::uint32_t length) override;
    std::uint32_t setPromiscuousMode(NfxSessionBlock* session, std::uint32_t on) override;
    std::uint32_t getMonitorRecordsLost(NfxSessionBlock* session, std::uint32_t* lost) override;
    std::uint32_t InitSnmpInetMib() override;
    void FreeSnmpInetMib() override;
    std::uint32_t QuerySnmpIPAddress(const std::uint8_t* mac, std::uint32_t mac_length,
                                     std::uint32_t* addresses, std::uint32_t* masks,
                                     std::uint32_t capacity, std::uint8_t* count) override;

    struct Session;

private:
    struct Reply {
        bool ok = false;
        bool too_large = false;  // the input is past device::kMaxInput: not sent, link kept
        std::uint32_t bytes = 0;
        std::vector<std::uint8_t> out;
        int fd = -1;  // an attached shared buffer (the caller owns it)
    };
    // One control call; ok false when the daemon cannot be reached.
    Reply Call(std::uint32_t code, const std::vector<std::uint8_t>& in, std::uint32_t out_size,
               int attach_fd = -1);
    // The u32 result of a code that returns one (NFX_ERROR_NO_DRIVER when unreachable,
    // NFX_ERROR_INVALID_PARAMETER for an input too large to send).
    std::uint32_t Result(std::uint32_t code, const std::vector<std::uint8_t>& in);
    std::uint32_t Basic(std::uint32_t code, const NfxSessionBlock* session, std::uint32_t arg);
    Session* Find(const NfxSessionBlock* session);
    std::uint32_t OpenEvent(int eventfd);
    void CloseEvent(std::uint32_t handle);
    std::uint32_t StopLocked(NfxSessionBlock* session);
    void WatchAgent(std::stop_token stop);
    std::uint32_t MapEvent(bool pnp, const NfxEventSink* event);

    std::string path_;
    std::mutex socket_mutex_;  // guards socket_ and every exchange on it
    int socket_ = -1;
    std::mutex sessions_mutex_;  // guards sessions_, sinks and the watcher's start and stop
    std::map<const NfxSessionBlock*, std::unique_ptr<Session>> sessions_;
    NfxEventSink pnp_sink_{}, unload_sink_{};
    int pnp_fd_ = -1;
    std::uint32_t pnp_handle_ = 0;
    int watcher_wake_ = -1;
    std::jthread watcher_;
};

}  // namespace nfx::nfxsdk
