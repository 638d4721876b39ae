#pragma once
// A back end of nfxsdk that records every call instead of reaching a driver: tests install it,
// script its answers, inject driver alerts and monitor records, and read back the calls in order.
//
// What it records: each call's name, the adapter number of its session block (-1 for the agent
// and address calls), its scalar arguments as text, a byte copy of every buffer passed in, and
// its result.
//
// What it answers: 0 unless a result was scripted for the call (one scripted result per call,
// in order); a scripted non-zero result makes the call fail without effect. Outputs (adapter ids,
// hardware and IP addresses, the activity table, traffic meters, filter ids) come from the
// values set below.
//
// What it checks (the call-order contract; breaches are listed by Violations()):
// - a session call other than startSession, stopSession, releaseAdapter, syncAdapterStatus,
//   setAdapterDataSet, getHardwareAddress and setNfxCacheTimeout on a block without an open
//   session (it fails with NFX_ERROR_NO_SESSION);
// - startSession on a block whose session is open;
// - stopSession or releaseAdapter from one of its callback threads (it fails with
//   NFX_ERROR_WRONG_THREAD instead of waiting on itself).
// No callback runs once stopSession or releaseAdapter returned: both join the delivery thread,
// and what is still queued is dropped.
//
// Threads: every member may be called from any thread. Each open session has one delivery
// thread, owned by the back end: started by startSession, joined by stopSession, releaseAdapter
// or the destructor. Injected alerts and monitor records wait in the session's queue until the
// session subscribed to events (subscribeNFXEvents) and are delivered one at a time, in order, on
// that thread, without any lock of the back end held. The destructor joins the delivery threads
// of the sessions still open and drops what they had queued; it does not touch their blocks.

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/nfxsdk/backend.h"

namespace nfx::nfxsdk {

struct RecordedCall {
    std::string name;
    int adapter = -1;
    std::string arguments;
    std::vector<std::uint8_t> bytes;
    std::uint32_t result = 0;
};

using MacAddress = std::array<std::uint8_t, 6>;

class RecordingBackend final : public Backend {
public:
    RecordingBackend();
    ~RecordingBackend() override;
    RecordingBackend(const RecordingBackend&) = delete;
    RecordingBackend& operator=(const RecordingBackend&) = delete;

    // ---- scripting
    // Queues `result` for the next call of that name (for `adapter` only, when not -1).
    void ScriptResult(std::string_view call, std::uint32_t result, int adapter = -1);
    void SetAdapterIds(std::vector<std::uint8_t> ids);
    void SetMaxFilters(std::uint32_t maximum);
    void SetHardwareAddress(std::uint8_t adapter, const MacAddress& mac);
    // Addresses and masks in network byte order, answered by QuerySnmpIPAddress for that MAC.
    void SetInterfaceAddresses(const MacAddress& mac,
                               std::vector<std::pair<std::uint32_t, std::uint32_t>> addresses);
    void SetActivityRecords(std::uint8_t adapter, std::vector<NfxActivityRecord> records);
    // A sweep's snapshot: answered once, by the next getNFXCRTable of the adapter, in place of
    // the records above (as the driver hands its snapshot bank to the next read).
    void SetActivitySnapshot(std::uint8_t adapter, std::vector<NfxActivityRecord> records);
    // The meters getTrafficMeters answers; setTrafficMeters replaces them.
    void SetTrafficMeters(std::uint8_t adapter, const NfxTrafficMeterBlock& meters);
    [[nodiscard]] std::optional<NfxTrafficMeterBlock> TrafficMeters(std::uint8_t adapter) const;
    // The count getMonitorRecordsLost answers for the adapter's session (that call is the
    // library's own count: it is answered but not recorded).
    void SetMonitorRecordsLost(std::uint8_t adapter, std::uint32_t lost);
    // Filter ids answered by queryFilterListOids for a direction (0 inbound, 1 outbound).
    void SetFilterIds(std::uint8_t adapter, std::uint8_t direction, std::vector<std::uint32_t> ids);
    // With the model on, the filter calls keep those ids as the driver keeps its ordered filter
    // lists: setFilter places its id after every filter of its direction (placement 0), before
    // every one (1) or before its reference id (2); setFilterList replaces the direction's list
    // with the ids of its entries in order; deleteFilter removes the id from either list;
    // purgeFilters empties both. An id already in either list, a reference or a deleted id in
    // neither, and a malformed buffer fail with NFX_ERROR_INVALID_PARAMETER and change nothing.
    void SetFilterTableModel(bool on);
    [[nodiscard]] std::vector<std::uint32_t> FilterIds(std::uint8_t adapter,
                                                       std::uint8_t direction) const;

    // ---- injection
    // Queues an alert or a monitor record for the adapter's open session; false when none is open.
    [[nodiscard]] bool InjectAlert(std::uint8_t adapter, const NfxDriverAlert& alert);
    [[nodiscard]] bool InjectMonitorRecord(std::uint8_t adapter, std::vector<std::uint8_t> record);
    // Waits until the adapter's queue is empty and no callback of it runs (true), or the timeout
    // passed (false). No open session counts as delivered.
    [[nodiscard]] bool WaitDelivered(std::uint8_t adapter, std::chrono::milliseconds timeout);
    // Sets the mapped unload or plug-and-play event on the caller's thread; false when none is
    // mapped.
    bool SetUnloadEvent();
    bool SetPnPEvent();

    // ---- inspection
    [[nodiscard]] std::vector<RecordedCall> Calls() const;
    // One line per call: "name #adapter arguments -> 0x..." (no adapter for agent calls, the
    // result only when non-zero).
    [[nodiscard]] std::vector<std::string> Transcript() const;
    // The transcript without the calls named in `skip`.
    [[nodiscard]] std::vector<std::string> Transcript(
        const std::vector<std::string_view>& skip) const;
    [[nodiscard]] std::vector<std::string> Violations() const;
    [[nodiscard]] bool SessionOpen(std::uint8_t adapter) const;
    [[nodiscard]] std::uint64_t CallbacksDelivered() const;
    void ClearCalls();

    // ---- Backend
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

private:
    struct Session;
    enum class Need { kNothing, kOpenSession };

    // Records the call and takes its scripted result; under mutex_.
    std::uint32_t Begin(std::string_view name, int adapter, std::string arguments,
                        std::vector<std::uint8_t> bytes);
    // Begin() for a session call, plus the open-session check; 0 means go on.
    std::uint32_t BeginSession(std::string_view name, NfxSessionBlock* session, Need need,
                               std::string arguments = {}, std::vector<std::uint8_t> bytes = {});
    // Sets the result of the call just recorded and returns it.
    std::uint32_t Fail(std::uint32_t result);
    // Records a call whose scripted result is its answer (answer when none is scripted).
    std::uint32_t Answer(std::string_view name, std::uint32_t answer);
    // A session call that hands over a buffer of length bytes. With the filter table model on,
    // `apply` (when given) then changes the tables under mutex_; its non-zero result fails the
    // call.
    std::uint32_t RecordBuffer(std::string_view name, NfxSessionBlock* session,
                               const std::uint8_t* data, std::uint32_t length,
                               std::uint32_t (RecordingBackend::*apply)(std::uint8_t,
                                                                        const std::uint8_t*,
                                                                        std::uint32_t) = nullptr);
    // The filter table model's steps; under mutex_.
    std::uint32_t ModelSetFilter(std::uint8_t adapter, const std::uint8_t* data,
                                 std::uint32_t length);
    std::uint32_t ModelSetFilterList(std::uint8_t adapter, const std::uint8_t* data,
                                     std::uint32_t length);
    std::uint32_t ModelDeleteFilter(std::uint8_t adapter, std::uint32_t id);
    // Queues an alert or a monitor record for the session of the adapter; false when none is open.
    template <typename Item>
    bool Inject(std::uint8_t adapter, Item item);
    // Sets a mapped event, outside mutex_; false when none is mapped.
    bool SetEvent(const std::optional<NfxEventSink>& slot);
    Session* OpenSession(const NfxSessionBlock* block) const;
    Session* SessionOf(std::uint8_t adapter) const;
    std::uint32_t EndSession(std::string_view name, NfxSessionBlock* session, bool release);
    void Deliver(Session& session);
    std::uint32_t MapEvent(std::string_view name, NfxAgentBlock* agent, const NfxEventSink* event,
                           std::optional<NfxEventSink>& slot);

    mutable std::mutex mutex_;  // guards every member below
    std::condition_variable changed_;
    std::vector<RecordedCall> calls_;
    std::vector<std::string> violations_;
    std::map<std::string, std::vector<std::pair<int, std::uint32_t>>, std::less<>> scripted_;
    std::vector<std::uint8_t> adapter_ids_;
    std::uint32_t max_filters_ = 1024;
    std::map<std::uint8_t, MacAddress> hardware_addresses_;
    std::map<MacAddress, std::vector<std::pair<std::uint32_t, std::uint32_t>>> interfaces_;
    std::map<std::uint8_t, std::vector<NfxActivityRecord>> activity_;
    std::map<std::uint8_t, std::vector<NfxActivityRecord>> snapshots_;  // taken by one read
    std::map<std::uint8_t, NfxTrafficMeterBlock> meters_;
    std::map<std::uint8_t, std::uint32_t> monitor_lost_;
    std::map<std::pair<std::uint8_t, std::uint8_t>, std::vector<std::uint32_t>> filter_ids_;
    bool filter_table_model_ = false;
    std::optional<NfxEventSink> unload_event_;
    std::optional<NfxEventSink> pnp_event_;
    std::map<std::uint32_t, std::unique_ptr<Session>> sessions_;  // by session handle
    std::uint32_t next_session_handle_ = 1;
    std::uint64_t callbacks_delivered_ = 0;
};

}  // namespace nfx::nfxsdk
