/*
 * Answers the driver calls in memory and keeps a log of them, so that tests can script results,
 * feed data in and inspect what was called. Most calls go through Begin or BeginSession, which log
 * the call and take a scripted result; a nonzero one ends the call before it has any effect.
 * Shared state is guarded by mutex_, and the single condition variable changed_ announces changes
 * to sessions and queues. A started session owns a thread running Deliver, which passes injected
 * items to the callbacks with the lock released. Ending a session sets its stopping flag, joins
 * that thread without the lock, and only then frees the session.
 */
#include "platform/nfxsdk/recording_backend.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <deque>
#include <thread>
#include <variant>

#include "platform/base/little_endian.h"
#include "protocol/engine/vxd_records.h"

namespace nfx::nfxsdk {
namespace {

// Set on the delivery threads: the calls that would wait for their own thread check it.
thread_local bool on_callback_thread = false;

// Must not be 0, since the agent calls read a zero handle as not registered.
constexpr std::uint32_t kDriverHandle = 0x4E46u;
// The adapter number is added to this, so adapter 3 reports thread id 0x1003.
constexpr std::uint32_t kServiceThreadIdBase = 0x1000u;

// The attribute makes the compiler check the arguments against the format. It sits on a separate
// declaration because GCC does not accept it in this place on a definition.
std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string Format(const char* format, ...) {
    // vsnprintf cuts longer text to 255 characters plus the terminator, so long arguments are
    // shortened rather than written past the end.
    char text[256];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    return text;
}

// Takes the raw bytes of the whole record, so a test can check field offsets as well as values.
template <typename Record>
std::vector<std::uint8_t> CopyOf(const Record* record) {
    std::vector<std::uint8_t> bytes(sizeof(Record));
    std::memcpy(bytes.data(), record, sizeof(Record));
    return bytes;
}

// A null pointer gives an empty copy whatever the length says, which lets a call be logged before
// its arguments are checked.
std::vector<std::uint8_t> CopyOf(const std::uint8_t* data, std::uint32_t length) {
    return data ? std::vector<std::uint8_t>(data, data + length) : std::vector<std::uint8_t>{};
}

using platform::Le16;
using platform::Le32;

// A filter record: the engine's rule body, then the host block, the sentence block and the u16
// values whose lengths the body gives.
// The record's length when it fits in `left` bytes, else 0.
std::size_t RecordLength(const std::uint8_t* record, std::size_t left) {
    // Must come before the reads below and before the subtraction further down, which would wrap
    // around for a shorter buffer.
    if (left < VXD_BODY_SIZE) return 0;
    // Widened to size_t before adding, so the 16-bit values cannot overflow. With 8 host bytes, 4
    // keyword bytes and 3 ports the tail is 8 + 4 + 2 * 3 = 18 bytes.
    const std::size_t tail = std::size_t{Le32(record + VXD_BODY_HOST_LIST_BYTES)} +
                             Le16(record + VXD_BODY_KEYWORD_BYTES) +
                             2u * std::size_t{Le16(record + VXD_BODY_APP_PORT_COUNT)};
    // Compares against what is left instead of adding first. A valid length is at least
    // VXD_BODY_SIZE, so 0 can stand for a refusal.
    if (tail > left - VXD_BODY_SIZE) return 0;
    return VXD_BODY_SIZE + tail;
}

}  // namespace

// State of one started session, shared between the calling threads and its delivery thread under
// mutex_. It lives on the heap and must stay there until that thread has been joined, because
// Deliver holds a reference to it. Alerts and monitor records share one queue, which keeps them in
// the order they were injected.
struct RecordingBackend::Session {
    using Item = std::variant<NfxDriverAlert, std::vector<std::uint8_t>>;

    // The caller's block, not owned here. It is passed to the callbacks and must stay valid while
    // the session is open.
    NfxSessionBlock* block = nullptr;
    std::uint8_t adapter = 0;
    std::uint32_t handle = 0;
    // Both callbacks are copied from the block at the start, so changing the block later has no
    // effect on a running session.
    NfxAlertCallback alert_callback = nullptr;
    NfxMonitorCallback monitor_callback = nullptr;
    bool subscribed = false;
    // Once set it stays set. OpenSession and SessionOf skip such a session, so it looks closed to
    // callers before its thread has finished.
    bool stopping = false;
    // True while an item is out of the queue and its callback may be running; without it an empty
    // queue would look like finished work.
    bool delivering = false;
    std::deque<Item> queue;
    std::thread thread;  // the delivery thread; joined by EndSession or the destructor
};

RecordingBackend::RecordingBackend() = default;

RecordingBackend::~RecordingBackend() {
    // Flag, wake, unlock, then join: each delivery thread needs mutex_ to see the flag and leave
    // its loop, so joining under the lock would hang.
    std::unique_lock lock(mutex_);
    for (auto& [handle, session] : sessions_) session->stopping = true;
    changed_.notify_all();
    // Moving the map moves only the owning pointers. The Session objects keep their addresses, so
    // the references held by the threads stay good.
    auto sessions = std::move(sessions_);
    lock.unlock();
    // The blocks are left as they are: their owners may have freed them already.
    for (auto& [handle, session] : sessions) {
        if (session->thread.joinable()) session->thread.join();
    }
}

// ---- scripting and inspection

void RecordingBackend::ScriptResult(std::string_view call, std::uint32_t result, int adapter) {
    // Results queue up per call name and are used once each, in the order added. An entry with
    // adapter -1 fits a call on any adapter.
    std::lock_guard lock(mutex_);
    auto it = scripted_.find(call);
    if (it == scripted_.end())
        it = scripted_.emplace(std::string(call), decltype(it->second){}).first;
    it->second.emplace_back(adapter, result);
}

void RecordingBackend::SetAdapterIds(std::vector<std::uint8_t> ids) {
    std::lock_guard lock(mutex_);
    // The cap keeps the copy in queryAdapterIds inside the fixed array of the caller's list.
    if (ids.size() > NFX_MAX_ADAPTER_IDS) ids.resize(NFX_MAX_ADAPTER_IDS);
    adapter_ids_ = std::move(ids);
}

void RecordingBackend::SetMaxFilters(std::uint32_t maximum) {
    std::lock_guard lock(mutex_);
    max_filters_ = maximum;
}

void RecordingBackend::SetHardwareAddress(std::uint8_t adapter, const MacAddress& mac) {
    std::lock_guard lock(mutex_);
    hardware_addresses_[adapter] = mac;
}

void RecordingBackend::SetInterfaceAddresses(
    const MacAddress& mac, std::vector<std::pair<std::uint32_t, std::uint32_t>> addresses) {
    std::lock_guard lock(mutex_);
    // Replaces what was known for this address. Each pair is the IP address followed by its mask,
    // and QuerySnmpIPAddress splits them into its two arrays.
    interfaces_[mac] = std::move(addresses);
}

void RecordingBackend::SetActivityRecords(std::uint8_t adapter,
                                          std::vector<NfxActivityRecord> records) {
    std::lock_guard lock(mutex_);
    // These records stay and answer repeated table reads, unlike a snapshot.
    activity_[adapter] = std::move(records);
}

void RecordingBackend::SetActivitySnapshot(std::uint8_t adapter,
                                           std::vector<NfxActivityRecord> records) {
    std::lock_guard lock(mutex_);
    // A snapshot answers the next successful getNFXCRTable on this adapter in place of the lasting
    // records, and is then gone.
    snapshots_[adapter] = std::move(records);
}

void RecordingBackend::SetTrafficMeters(std::uint8_t adapter, const NfxTrafficMeterBlock& meters) {
    std::lock_guard lock(mutex_);
    meters_[adapter] = meters;
}

void RecordingBackend::SetMonitorRecordsLost(std::uint8_t adapter, std::uint32_t lost) {
    std::lock_guard lock(mutex_);
    monitor_lost_[adapter] = lost;
}

std::optional<NfxTrafficMeterBlock> RecordingBackend::TrafficMeters(std::uint8_t adapter) const {
    // Returns a copy of the block last stored, either by SetTrafficMeters or by a setTrafficMeters
    // call, or nullopt if there was none. Reading does not create an entry.
    std::lock_guard lock(mutex_);
    const auto it = meters_.find(adapter);
    if (it == meters_.end()) return std::nullopt;
    return it->second;
}

void RecordingBackend::SetFilterIds(std::uint8_t adapter, std::uint8_t direction,
                                    std::vector<std::uint32_t> ids) {
    std::lock_guard lock(mutex_);
    // The same lists serve queryFilterListOids and the filter table model, so this also sets the
    // model's starting content.
    filter_ids_[{adapter, direction}] = std::move(ids);
}

template <typename Item>
bool RecordingBackend::Inject(std::uint8_t adapter, Item item) {
    // Queues an item for the open session of the adapter and returns false when there is none.
    // Subscription is not needed: earlier items wait in the queue and go out once the session
    // subscribes.
    std::lock_guard lock(mutex_);
    Session* session = SessionOf(adapter);
    if (!session) return false;
    session->queue.emplace_back(std::move(item));
    // Delivery threads and WaitDelivered callers wait on the same condition variable. Waking just
    // one could pick a thread that has nothing to do.
    changed_.notify_all();
    return true;
}

bool RecordingBackend::InjectAlert(std::uint8_t adapter, const NfxDriverAlert& alert) {
    return Inject(adapter, alert);
}

bool RecordingBackend::InjectMonitorRecord(std::uint8_t adapter, std::vector<std::uint8_t> record) {
    return Inject(adapter, std::move(record));
}

bool RecordingBackend::WaitDelivered(std::uint8_t adapter, std::chrono::milliseconds timeout) {
    // Waits until the adapter's queue is empty and no callback is running. It is also true when
    // the adapter has no open session, and false on a timeout, for example when items wait for a
    // session that has not subscribed.
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] {
        // Looked up anew at each check, because the session may be ended and freed while this
        // thread waits.
        const Session* session = SessionOf(adapter);
        return !session || (session->queue.empty() && !session->delivering);
    });
}

bool RecordingBackend::SetUnloadEvent() { return SetEvent(unload_event_); }

bool RecordingBackend::SetPnPEvent() { return SetEvent(pnp_event_); }

std::vector<RecordedCall> RecordingBackend::Calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
}

std::vector<std::string> RecordingBackend::Transcript() const { return Transcript({}); }

std::vector<std::string> RecordingBackend::Transcript(
    const std::vector<std::string_view>& skip) const {
    // Builds one line per logged call as name, adapter, arguments and result, for instance
    // `stopSession #3 -> 0x208`. Calls named in `skip` are left out.
    std::lock_guard lock(mutex_);
    std::vector<std::string> lines;
    for (const RecordedCall& call : calls_) {
        if (std::find(skip.begin(), skip.end(), call.name) != skip.end()) continue;
        std::string line = call.name;
        // Adapter -1 marks a call that was not tied to a session block, so no number is printed.
        if (call.adapter >= 0) line += Format(" #%d", call.adapter);
        if (!call.arguments.empty()) line += " " + call.arguments;
        // Success is shown by leaving the result out.
        if (call.result != 0) line += Format(" -> 0x%x", call.result);
        lines.push_back(std::move(line));
    }
    return lines;
}

std::vector<std::string> RecordingBackend::Violations() const {
    std::lock_guard lock(mutex_);
    return violations_;
}

bool RecordingBackend::SessionOpen(std::uint8_t adapter) const {
    std::lock_guard lock(mutex_);
    return SessionOf(adapter) != nullptr;
}

std::uint64_t RecordingBackend::CallbacksDelivered() const {
    std::lock_guard lock(mutex_);
    return callbacks_delivered_;
}

void RecordingBackend::ClearCalls() {
    std::lock_guard lock(mutex_);
    // Clears only the log. Scripted results, breaches, open sessions and stored data stay.
    calls_.clear();
}

// ---- internals

std::uint32_t RecordingBackend::Begin(std::string_view name, int adapter, std::string arguments,
                                      std::vector<std::uint8_t> bytes) {
    // Takes the scripted result for this call, if one fits, and logs the call with it. The caller
    // must hold mutex_ and keep holding it until the call is over, so that Fail still finds this
    // entry last in the log.
    std::uint32_t result = 0;
    if (auto it = scripted_.find(name); it != scripted_.end()) {
        auto& queue = it->second;
        // Entries for other adapters are passed over and kept. With (5, 0x10) and (3, 0x57)
        // queued, a call on adapter 3 takes 0x57 and leaves the first entry in place.
        const auto match = std::find_if(queue.begin(), queue.end(), [&](const auto& entry) {
            return entry.first == -1 || entry.first == adapter;
        });
        if (match != queue.end()) {
            result = match->second;
            // A scripted 0 is used up too, and the call then goes on normally. That lets a script
            // place successes between failures.
            queue.erase(match);
        }
    }
    // Logged before the call checks its arguments, so refused calls appear in the transcript as
    // well.
    calls_.push_back(
        RecordedCall{std::string(name), adapter, std::move(arguments), std::move(bytes), result});
    return result;
}

std::uint32_t RecordingBackend::Fail(std::uint32_t result) {
    // Rewrites the result of the newest log entry, so it is correct only under the same lock that
    // covered the matching Begin.
    calls_.back().result = result;
    return result;
}

std::uint32_t RecordingBackend::Answer(std::string_view name, std::uint32_t answer) {
    // For calls whose return value is data rather than an error code. The oldest scripted value
    // replaces the default answer, even if it is 0; the entry's adapter is not looked at.
    if (auto it = scripted_.find(name); it != scripted_.end() && !it->second.empty()) {
        answer = it->second.front().second;
        it->second.erase(it->second.begin());
    }
    // The logged result is 0 even when the answer is not, so the transcript does not print a
    // handle as if it were an error.
    calls_.push_back(RecordedCall{std::string(name), -1, {}, {}, 0});
    return answer;
}

std::uint32_t RecordingBackend::RecordBuffer(
    std::string_view name, NfxSessionBlock* session, const std::uint8_t* data, std::uint32_t length,
    std::uint32_t (RecordingBackend::*apply)(std::uint8_t, const std::uint8_t*, std::uint32_t)) {
    // Common path of the calls that hand over a buffer of bytes: log it with a copy, check it, and
    // optionally pass it to a table model. `apply` is null for calls that do not touch the
    // modelled table.
    std::lock_guard lock(mutex_);
    const std::uint32_t result = BeginSession(name, session, Need::kOpenSession,
                                              Format("%u bytes", length), CopyOf(data, length));
    if (result != 0) return result;
    // A null pointer is refused only together with a nonzero length, so an empty buffer may be
    // passed as null.
    if (!data && length != 0) return Fail(NFX_ERROR_INVALID_PARAMETER);
    if (apply != nullptr && filter_table_model_) {
        // The Model functions take no lock themselves and rely on the one held here. Their refusal
        // becomes both the logged and the returned result.
        if (const std::uint32_t r = (this->*apply)(session->adapter_number, data, length); r != 0)
            return Fail(r);
    }
    return 0;
}

void RecordingBackend::SetFilterTableModel(bool on) {
    std::lock_guard lock(mutex_);
    // Switching the model does not clear the id lists; what is already in them becomes the table.
    filter_table_model_ = on;
}

std::vector<std::uint32_t> RecordingBackend::FilterIds(std::uint8_t adapter,
                                                       std::uint8_t direction) const {
    std::lock_guard lock(mutex_);
    // Uses find instead of operator[], so asking about an unknown adapter or direction gives an
    // empty list and adds nothing.
    const auto it = filter_ids_.find({adapter, direction});
    return it == filter_ids_.end() ? std::vector<std::uint32_t>{} : it->second;
}

std::uint32_t RecordingBackend::ModelSetFilter(std::uint8_t adapter, const std::uint8_t* data,
                                               std::uint32_t length) {
    // Needs the 19-byte prefix plus the 4-byte id, 23 bytes in all, before those fields can be
    // read. Byte 1 is the direction and must be 0 or 1.
    if (length < NFX_FILTER_PREFIX_SIZE + 4 || data[1] > 1) return NFX_ERROR_INVALID_PARAMETER;
    const std::uint32_t id = Le32(data + NFX_FILTER_PREFIX_SIZE);
    // An id already present in either direction is refused, so adding 50 to direction 0 fails
    // while direction 1 holds it.
    for (const std::uint8_t direction : {std::uint8_t{0}, std::uint8_t{1}}) {
        const auto& ids = filter_ids_[{adapter, direction}];
        if (std::find(ids.begin(), ids.end(), id) != ids.end()) return NFX_ERROR_INVALID_PARAMETER;
    }
    auto& ids = filter_ids_[{adapter, data[1]}];
    // Byte 2 chooses the place: 0 appends, 1 puts the id first, 2 puts it before the id given in
    // bytes 3 to 6. The reference is ignored for 0 and 1.
    switch (data[2]) {
        case 0:
            ids.push_back(id);
            return 0;
        case 1:
            ids.insert(ids.begin(), id);
            return 0;
        case 2: {
            // The reference is looked up only in the command's own direction. With {10, 30},
            // reference 30 and id 20 the list becomes {10, 20, 30}.
            const auto at = std::find(ids.begin(), ids.end(), Le32(data + 3));
            if (at == ids.end()) return NFX_ERROR_INVALID_PARAMETER;
            ids.insert(at, id);
            return 0;
        }
        default:
            return NFX_ERROR_INVALID_PARAMETER;
    }
}

std::uint32_t RecordingBackend::ModelSetFilterList(std::uint8_t adapter, const std::uint8_t* data,
                                                   std::uint32_t length) {
    // The list starts with four bytes: the direction is in byte 1 and the entry count in bytes 2
    // and 3.
    if (length < 4 || data[1] > 1) return NFX_ERROR_INVALID_PARAMETER;
    const std::size_t count = Le16(data + 2);
    // Ids are collected here and stored only after the whole list has been accepted, so a refused
    // list leaves the old table as it was.
    std::vector<std::uint32_t> ids;
    std::size_t at = 4;
    for (std::size_t i = 0; i < count; ++i) {
        // `at` stays within `length`, because the header is checked here and RecordLength accepts
        // only records that fit. The subtraction therefore cannot wrap.
        if (length - at < VXD_ENTRY_HEADER) return NFX_ERROR_INVALID_PARAMETER;
        at += VXD_ENTRY_HEADER;
        const std::size_t record = RecordLength(data + at, length - at);
        // Covers a cut fixed part as well as tail lengths that run past the buffer. Without a
        // known length the next entry could not be found.
        if (record == 0) return NFX_ERROR_INVALID_PARAMETER;
        const std::uint32_t id = Le32(data + at);
        if (std::find(ids.begin(), ids.end(), id) != ids.end()) return NFX_ERROR_INVALID_PARAMETER;
        ids.push_back(id);
        at += record;
    }
    // Replaces the direction's list as a whole rather than adding to it; a count of 0 leaves it
    // empty.
    filter_ids_[{adapter, data[1]}] = std::move(ids);
    return 0;
}

std::uint32_t RecordingBackend::ModelDeleteFilter(std::uint8_t adapter, std::uint32_t id) {
    // The call names no direction, so direction 0 is searched first and then 1. At most one entry
    // is removed, and an unknown id is an error.
    for (const std::uint8_t direction : {std::uint8_t{0}, std::uint8_t{1}}) {
        auto& ids = filter_ids_[{adapter, direction}];
        if (const auto it = std::find(ids.begin(), ids.end(), id); it != ids.end()) {
            ids.erase(it);
            return 0;
        }
    }
    return NFX_ERROR_INVALID_PARAMETER;
}

bool RecordingBackend::SetEvent(const std::optional<NfxEventSink>& slot) {
    // The sink is copied under the lock and called without it, so the function it points to may
    // call back into this object.
    std::unique_lock lock(mutex_);
    const auto sink = slot;
    lock.unlock();
    // Tells the test that nothing was signalled, because no sink is mapped or the sink has no
    // function.
    if (!sink || !sink->set) return false;
    sink->set(sink->context);
    return true;
}

RecordingBackend::Session* RecordingBackend::OpenSession(const NfxSessionBlock* block) const {
    // Finds the session a block stands for, or null if it is closed. The caller must hold mutex_,
    // and the pointer is good only while the lock is held. Handle 0 means the block has no started
    // session.
    if (!block || block->session_handle == 0) return nullptr;
    const auto it = sessions_.find(block->session_handle);
    // The address must match too, so a copy of a block that carries the same handle does not count
    // as open.
    if (it == sessions_.end() || it->second->block != block || it->second->stopping) return nullptr;
    return it->second.get();
}

RecordingBackend::Session* RecordingBackend::SessionOf(std::uint8_t adapter) const {
    // Sessions are keyed by handle, so finding one by adapter takes a scan. Sessions that are
    // stopping are skipped, which makes injection fail as soon as a stop begins.
    for (const auto& [handle, session] : sessions_) {
        if (session->adapter == adapter && !session->stopping) return session.get();
    }
    return nullptr;
}

std::uint32_t RecordingBackend::BeginSession(std::string_view name, NfxSessionBlock* session,
                                             Need need, std::string arguments,
                                             std::vector<std::uint8_t> bytes) {
    // A null block is logged with adapter -1 and refused below. Being logged first, it still shows
    // in the transcript.
    const int adapter = session ? session->adapter_number : -1;
    const std::uint32_t result = Begin(name, adapter, std::move(arguments), std::move(bytes));
    // A scripted result takes precedence over the checks below, so a scripted failure on a closed
    // session adds no breach.
    if (result != 0) return result;
    if (!session) {
        return Fail(NFX_ERROR_INVALID_PARAMETER);
    }
    // Calls that pass kNothing either work before the start or do their own check of the session
    // state.
    if (need == Need::kOpenSession && !OpenSession(session)) {
        // The name is a string_view and need not end in a zero byte, so its length is passed along
        // with it.
        violations_.push_back(Format("%.*s #%d on a closed session", static_cast<int>(name.size()),
                                     name.data(), adapter));
        return Fail(NFX_ERROR_NO_SESSION);
    }
    return 0;
}

void RecordingBackend::Deliver(Session& session) {
    // Body of a session's delivery thread. It sleeps until the session is subscribed and has an
    // item, delivers one item at a time, and leaves once the session is stopping. The flag marks
    // this thread, so EndSession can refuse calls made from inside a callback.
    on_callback_thread = true;
    std::unique_lock lock(mutex_);
    for (;;) {
        changed_.wait(lock, [&] {
            return session.stopping || (session.subscribed && !session.queue.empty());
        });
        // Checked before the queue is touched, so items still waiting at a stop are dropped
        // instead of delivered.
        if (session.stopping) break;
        // Moved out of the queue while the lock is held, since Inject may add to the deque during
        // the callback.
        Session::Item item = std::move(session.queue.front());
        session.queue.pop_front();
        // Set before the lock is released. Otherwise WaitDelivered could see an empty queue and
        // return while the callback still runs.
        session.delivering = true;
        // The callback runs without the lock because it may call back into this object, which
        // would otherwise deadlock on mutex_.
        lock.unlock();
        if (const auto* alert = std::get_if<NfxDriverAlert>(&item)) {
            // An item without a matching callback is still taken from the queue and counted below,
            // so WaitDelivered does not hang on it.
            if (session.alert_callback) session.alert_callback(session.block, alert);
        } else {
            const auto& record = std::get<std::vector<std::uint8_t>>(item);
            if (session.monitor_callback) {
                session.monitor_callback(session.block, record.data(),
                                         static_cast<std::uint32_t>(record.size()));
            }
        }
        lock.lock();
        session.delivering = false;
        ++callbacks_delivered_;
        // Wakes WaitDelivered, which may now find the queue idle.
        changed_.notify_all();
    }
    session.delivering = false;
    changed_.notify_all();
}

std::uint32_t RecordingBackend::EndSession(std::string_view name, NfxSessionBlock* block,
                                           bool release) {
    std::unique_lock lock(mutex_);
    // Asks for no open session because a closed one has its own answer further down: 0 for a
    // release, NFX_ERROR_ALREADY_STOPPED for a stop.
    std::uint32_t result = BeginSession(name, block, Need::kNothing);
    if (result != 0) return result;
    // Joining from a delivery thread would make it wait for itself. The flag does not say whose
    // thread it is, so a callback cannot end another session either.
    if (on_callback_thread) {
        violations_.push_back(Format("%.*s #%d from a callback thread",
                                     static_cast<int>(name.size()), name.data(),
                                     block->adapter_number));
        return Fail(NFX_ERROR_WRONG_THREAD);
    }
    const std::size_t call_index = calls_.size() - 1;
    Session* session = OpenSession(block);
    if (!session) {
        if (release) return 0;
        calls_[call_index].result = NFX_ERROR_ALREADY_STOPPED;
        return NFX_ERROR_ALREADY_STOPPED;
    }
    // From here on the session counts as closed: new items are refused, and a second stop of the
    // same block gets the closed answer.
    session->stopping = true;
    changed_.notify_all();
    // Taken out while the lock is held, so this call alone owns the thread it joins.
    std::thread thread = std::move(session->thread);
    // Deliver must get mutex_ back after its callback to see the flag, so the join has to run
    // unlocked. The join is also what ensures that no callback runs after this call returns.
    lock.unlock();
    thread.join();
    lock.lock();
    // Only after the join, because Deliver uses the Session until it exits. The handle is the map
    // key, so it has to be read before the next line clears it.
    sessions_.erase(block->session_handle);
    block->session_handle = 0;
    block->library = nullptr;
    // Wakes waiters whose session is now gone; WaitDelivered counts that as done.
    changed_.notify_all();
    return 0;
}

std::uint32_t RecordingBackend::MapEvent(std::string_view name, NfxAgentBlock* agent,
                                         const NfxEventSink* event,
                                         std::optional<NfxEventSink>& slot) {
    // Shared by the map and unmap calls; `slot` is the member for the unload or the PnP event.
    // Agent calls have no adapter, hence the -1.
    std::lock_guard lock(mutex_);
    std::uint32_t result = Begin(name, -1, event ? "event" : "0", {});
    if (result != 0) return result;
    if (!agent || agent->driver_handle == 0) {
        return Fail(NFX_ERROR_NO_DRIVER);
    }
    if (event) {
        // Copies the sink itself, but the context pointer inside it still refers to the caller's
        // data, which must live as long as the mapping is used.
        slot = *event;
    } else {
        slot.reset();
    }
    return 0;
}

// ---- agent calls

std::uint32_t RecordingBackend::registerUserAgent(NfxAgentBlock* agent, const char* device_name) {
    std::lock_guard lock(mutex_);
    const std::uint32_t result = Begin("registerUserAgent", -1, device_name ? device_name : "", {});
    if (result != 0) return result;
    if (!agent) {
        return Fail(NFX_ERROR_INVALID_PARAMETER);
    }
    *agent = NfxAgentBlock{};
    // The block was reset just above, so values the caller put in it before registering are lost.
    // The nonzero handle is what later agent calls check.
    agent->driver_handle = kDriverHandle;
    return 0;
}

std::uint32_t RecordingBackend::deregisterUserAgent(NfxAgentBlock* agent) {
    std::lock_guard lock(mutex_);
    const std::uint32_t result = Begin("deregisterUserAgent", -1, {}, {});
    if (result != 0) return result;
    if (!agent || agent->driver_handle == 0) {
        return Fail(NFX_ERROR_NO_DRIVER);
    }
    // With the handle at 0 later calls on this agent block fail with NFX_ERROR_NO_DRIVER until it
    // is registered again.
    agent->driver_handle = 0;
    return 0;
}

std::uint32_t RecordingBackend::queryAdapterIds(NfxAgentBlock* agent, NfxAdapterIdList* ids) {
    std::lock_guard lock(mutex_);
    const std::uint32_t result = Begin("queryAdapterIds", -1, {}, {});
    if (result != 0) return result;
    // A missing output list gets the same error as an unregistered agent.
    if (!agent || agent->driver_handle == 0 || !ids) {
        return Fail(NFX_ERROR_NO_DRIVER);
    }
    *ids = NfxAdapterIdList{};
    ids->count = static_cast<std::uint8_t>(adapter_ids_.size());
    std::copy(adapter_ids_.begin(), adapter_ids_.end(), ids->ids);
    return 0;
}

std::uint32_t RecordingBackend::queryMaxFilters(std::uint32_t driver_handle,
                                                std::uint32_t* maximum) {
    std::lock_guard lock(mutex_);
    const std::uint32_t result = Begin("queryMaxFilters", -1, {}, {});
    if (result != 0) return result;
    // This call takes the bare handle instead of the agent block, so a 0 here is the sign of a
    // missing registration.
    if (driver_handle == 0 || !maximum) {
        return Fail(NFX_ERROR_NO_DRIVER);
    }
    *maximum = max_filters_;
    return 0;
}

std::uint32_t RecordingBackend::setSessionLimit(std::uint32_t adapter_count) {
    std::lock_guard lock(mutex_);
    // Has no effect beyond the log entry; the result is 0 unless one was scripted.
    return Begin("setSessionLimit", -1, Format("%u", adapter_count), {});
}

std::uint32_t RecordingBackend::setURLARecords(NfxAgentBlock* agent,
                                               const NfxFilteredARBuffer* records) {
    std::lock_guard lock(mutex_);
    // Handled apart because the log entry below reads the record. The null call is still logged
    // and may still take a scripted result.
    if (!records) {
        const std::uint32_t result = Begin("setURLARecords", -1, {}, {});
        if (result != 0) return result;
        return Fail(NFX_ERROR_INVALID_PARAMETER);
    }
    NfxFilteredARBuffer copy;
    // Copied byte by byte into a local, so the fields can be read whatever the alignment of the
    // caller's pointer.
    std::memcpy(&copy, records, sizeof copy);
    const std::uint16_t addresses = copy.address_count;
    const std::uint32_t result =
        Begin("setURLARecords", -1, Format("names=%u addresses=%u", copy.name_count, addresses),
              CopyOf(records));
    if (result != 0) return result;
    if (!agent || agent->driver_handle == 0) {
        return Fail(NFX_ERROR_NO_DRIVER);
    }
    return 0;
}

std::uint32_t RecordingBackend::mapNFXUnloadEvent(NfxAgentBlock* agent, const NfxEventSink* event) {
    return MapEvent("mapNFXUnloadEvent", agent, event, unload_event_);
}

std::uint32_t RecordingBackend::unmapNFXUnloadEvent(NfxAgentBlock* agent,
                                                    const NfxEventSink* event) {
    return MapEvent("unmapNFXUnloadEvent", agent, event, unload_event_);
}

std::uint32_t RecordingBackend::mapNFXPnPEvent(NfxAgentBlock* agent, const NfxEventSink* event) {
    return MapEvent("mapNFXPnPEvent", agent, event, pnp_event_);
}

std::uint32_t RecordingBackend::unmapNFXPnPEvent(NfxAgentBlock* agent, const NfxEventSink* event) {
    return MapEvent("unmapNFXPnPEvent", agent, event, pnp_event_);
}

std::uint32_t RecordingBackend::NFXOpenVxDHandle(const NfxEventSink* event) {
    // A null event gets 0, this call's failure value, unless a handle was scripted.
    std::lock_guard lock(mutex_);
    // A scripted result is the handle itself: script 0 for a failure.
    return Answer("NFXOpenVxDHandle", event ? 0x52300u : 0u);
}

// ---- session calls

std::uint32_t RecordingBackend::startSession(NfxSessionBlock* block) {
    // Opens a session for the block and starts its delivery thread. Nothing is delivered yet:
    // items wait until subscribeNFXEvents. The three buffer sizes are only logged.
    std::lock_guard lock(mutex_);
    std::uint32_t result =
        BeginSession("startSession", block, Need::kNothing,
                     block ? Format("packet=%u alert=%u meter=%u", block->packet_buffer_size,
                                    block->alert_buffer_size, block->meter_buffer_size)
                           : std::string());
    if (result != 0) return result;
    // Starting a block whose session is still open is a breach and leaves that session running as
    // it was.
    if (OpenSession(block)) {
        violations_.push_back(Format("startSession #%d on an open session", block->adapter_number));
        return Fail(NFX_ERROR_INVALID_PARAMETER);
    }
    auto session = std::make_unique<Session>();
    session->block = block;
    session->adapter = block->adapter_number;
    // The handle is the key under which later calls find the session.
    session->handle = next_session_handle_++;
    session->alert_callback = block->alert_callback;
    session->monitor_callback = block->monitor_callback;
    // The thread needs an address that stays the same; moving the unique_ptr into the map does not
    // move the object.
    Session* raw = session.get();
    // The new thread first waits for mutex_, which this call holds, so it cannot look at the
    // session before the fields and the map entry are complete.
    raw->thread = std::thread([this, raw] { Deliver(*raw); });
    // Writing the handle and library into the caller's block is what marks it as started;
    // EndSession clears both again.
    block->session_handle = raw->handle;
    block->library = raw;
    sessions_.emplace(raw->handle, std::move(session));
    return 0;
}

std::uint32_t RecordingBackend::getNFXServiceThreadId(NfxSessionBlock* session,
                                                      std::uint32_t* thread_id) {
    std::lock_guard lock(mutex_);
    const std::uint32_t result = BeginSession("getNFXServiceThreadId", session, Need::kOpenSession);
    if (result != 0) return result;
    if (!thread_id) {
        return Fail(NFX_ERROR_INVALID_PARAMETER);
    }
    *thread_id = kServiceThreadIdBase + session->adapter_number;
    return 0;
}

std::uint32_t RecordingBackend::subscribeNFXEvents(NfxSessionBlock* session) {
    std::lock_guard lock(mutex_);
    const std::uint32_t result = BeginSession("subscribeNFXEvents", session, Need::kOpenSession);
    if (result != 0) return result;
    // Cannot be null: BeginSession has just found the session open, and the lock has been held
    // since.
    OpenSession(session)->subscribed = true;
    // Items may have been queued before the subscription, and the delivery thread is asleep until
    // it is told to look again.
    changed_.notify_all();
    return 0;
}

std::uint32_t RecordingBackend::syncAdapterStatus(NfxSessionBlock* session, std::uint32_t status) {
    std::lock_guard lock(mutex_);
    // Allowed before the session starts, so only a block is required. The status is logged but not
    // kept.
    return BeginSession("syncAdapterStatus", session, Need::kNothing, Format("0x%04x", status));
}

std::uint32_t RecordingBackend::purgeFilters(NfxSessionBlock* session) {
    std::lock_guard lock(mutex_);
    const std::uint32_t result = BeginSession("purgeFilters", session, Need::kOpenSession);
    // With the model off, the lists set by SetFilterIds survive a purge, so scripted query answers
    // stay in place.
    if (result == 0 && filter_table_model_) {
        filter_ids_[{session->adapter_number, 0}].clear();
        filter_ids_[{session->adapter_number, 1}].clear();
    }
    return result;
}

std::uint32_t RecordingBackend::unsubscribeNFXEvents(NfxSessionBlock* session) {
    std::lock_guard lock(mutex_);
    const std::uint32_t result = BeginSession("unsubscribeNFXEvents", session, Need::kOpenSession);
    if (result != 0) return result;
    // No wake-up is needed, since this can only keep the thread asleep. A callback already running
    // is not waited for, and later items queue up until the next subscription.
    OpenSession(session)->subscribed = false;
    return 0;
}

std::uint32_t RecordingBackend::sendNFXServiceShutdown(NfxSessionBlock* session) {
    std::lock_guard lock(mutex_);
    // Only logged: the session stays open and must still be stopped or released.
    return BeginSession("sendNFXServiceShutdown", session, Need::kOpenSession);
}

std::uint32_t RecordingBackend::stopSession(NfxSessionBlock* session) {
    // Differs from releaseAdapter only for a block that is not open: this call reports
    // NFX_ERROR_ALREADY_STOPPED.
    return EndSession("stopSession", session, false);
}

std::uint32_t RecordingBackend::releaseAdapter(NfxSessionBlock* session) {
    // Succeeds on a closed session too, so cleanup code may call it without knowing whether the
    // session was stopped.
    return EndSession("releaseAdapter", session, true);
}

std::uint32_t RecordingBackend::setAdapterDataSet(NfxSessionBlock* session,
                                                  const NfxAdapterDataSet* data_set) {
    std::lock_guard lock(mutex_);
    // The log text below reads the data set, so a null pointer takes its own path. Either way the
    // session need not be open.
    if (!data_set) {
        const std::uint32_t result = BeginSession("setAdapterDataSet", session, Need::kNothing);
        if (result != 0) return result;
        return Fail(NFX_ERROR_INVALID_PARAMETER);
    }
    NfxAdapterDataSet copy;
    std::memcpy(&copy, data_set, sizeof copy);
    const std::uint32_t status = copy.status;
    return BeginSession("setAdapterDataSet", session, Need::kNothing,
                        Format("addresses=%u status=0x%04x", copy.address_count, status),
                        CopyOf(data_set));
}

std::uint32_t RecordingBackend::getHardwareAddress(
    NfxSessionBlock* session, std::uint8_t address[NFX_HARDWARE_ADDRESS_SIZE]) {
    std::lock_guard lock(mutex_);
    const std::uint32_t result = BeginSession("getHardwareAddress", session, Need::kNothing);
    if (result != 0) return result;
    if (!address) {
        return Fail(NFX_ERROR_INVALID_PARAMETER);
    }
    // Without a scripted address each adapter number gets a distinct one: adapter 3 answers
    // 02-00-00-00-00-03.
    MacAddress mac{0x02, 0x00, 0x00, 0x00, 0x00, session->adapter_number};
    if (const auto it = hardware_addresses_.find(session->adapter_number);
        it != hardware_addresses_.end()) {
        mac = it->second;
    }
    // The caller's array has seven bytes: a zero first, then the six address bytes. A shorter
    // array would be overrun.
    address[0] = 0;
    std::copy(mac.begin(), mac.end(), address + 1);
    return 0;
}

std::uint32_t RecordingBackend::setNfxCacheTimeout(NfxSessionBlock* session,
                                                   const std::uint8_t* timeout) {
    std::lock_guard lock(mutex_);
    // The value is passed by pointer and printed in the log entry, so null has to be caught before
    // that entry is built.
    if (!timeout) {
        const std::uint32_t result = BeginSession("setNfxCacheTimeout", session, Need::kNothing);
        if (result != 0) return result;
        return Fail(NFX_ERROR_INVALID_PARAMETER);
    }
    return BeginSession("setNfxCacheTimeout", session, Need::kNothing, Format("%u", *timeout),
                        CopyOf(timeout, 1));
}

// ---- records and features

std::uint32_t RecordingBackend::getNFXCRTable(NfxSessionBlock* session, NfxCRTable* table,
                                              std::uint32_t thread_id, std::uint32_t process_id) {
    // On entry table->count is the room in table->records; on success it becomes the number of
    // records written.
    std::lock_guard lock(mutex_);
    const std::uint32_t result =
        BeginSession("getNFXCRTable", session, Need::kOpenSession,
                     Format("capacity=%u thread=0x%x process=%u", table ? table->count : 0u,
                            thread_id, process_id));
    if (result != 0) return result;
    // A table with no room may leave its record pointer null, because nothing is copied then.
    if (!table || (table->count != 0 && !table->records)) {
        return Fail(NFX_ERROR_INVALID_PARAMETER);
    }
    std::vector<NfxActivityRecord> snapshot;
    // The snapshot is used up here, after the checks, so a failed call leaves it for the next one.
    // Records that do not fit in the table are lost with it.
    if (const auto found = snapshots_.find(session->adapter_number); found != snapshots_.end()) {
        snapshot = std::move(found->second);
        snapshots_.erase(found);
    } else {
        snapshot = activity_[session->adapter_number];
    }
    // With five records and room for two, n is 2.
    const std::size_t n = std::min<std::size_t>(table->count, snapshot.size());
    for (std::size_t i = 0; i < n; ++i) {
        std::memcpy(&table->records[i], &snapshot[i], sizeof(NfxActivityRecord));
    }
    // n is never larger than the count passed in, so it fits the field.
    table->count = static_cast<std::uint16_t>(n);
    return 0;
}

std::uint32_t RecordingBackend::setNFXCRMeters(NfxSessionBlock* session, std::uint32_t thread_id,
                                               std::uint32_t process_id, std::uint8_t mode) {
    std::lock_guard lock(mutex_);
    // Logged only, like the two meter subscription calls after it: no activity records are created
    // or changed. The thread id is printed in hex and the process id in decimal.
    return BeginSession("setNFXCRMeters", session, Need::kOpenSession,
                        Format("thread=0x%x process=%u mode=%u", thread_id, process_id, mode));
}

std::uint32_t RecordingBackend::subscribeNFXCRMeters(NfxSessionBlock* session,
                                                     std::uint32_t thread_id,
                                                     std::uint32_t process_id) {
    std::lock_guard lock(mutex_);
    return BeginSession("subscribeNFXCRMeters", session, Need::kOpenSession,
                        Format("thread=0x%x process=%u", thread_id, process_id));
}

std::uint32_t RecordingBackend::unsubscribeNFXCRMeters(NfxSessionBlock* session,
                                                       std::uint32_t thread_id,
                                                       std::uint32_t process_id) {
    std::lock_guard lock(mutex_);
    return BeginSession("unsubscribeNFXCRMeters", session, Need::kOpenSession,
                        Format("thread=0x%x process=%u", thread_id, process_id));
}

std::uint32_t RecordingBackend::setInboundConnections(NfxSessionBlock* session,
                                                      std::uint8_t option) {
    std::lock_guard lock(mutex_);
    // The option is visible in the transcript but not stored, so it does not change how other
    // calls behave.
    return BeginSession("setInboundConnections", session, Need::kOpenSession, Format("%u", option));
}

std::uint32_t RecordingBackend::setAutosenseMode(NfxSessionBlock* session, std::uint8_t option) {
    std::lock_guard lock(mutex_);
    return BeginSession("setAutosenseMode", session, Need::kOpenSession, Format("%u", option));
}

std::uint32_t RecordingBackend::getTrafficMeters(NfxSessionBlock* session,
                                                 NfxTrafficMeterBlock* meters) {
    std::lock_guard lock(mutex_);
    const std::uint32_t result = BeginSession("getTrafficMeters", session, Need::kOpenSession);
    if (result != 0) return result;
    if (!meters) {
        return Fail(NFX_ERROR_INVALID_PARAMETER);
    }
    // Uses find, so that a read does not leave an entry behind which TrafficMeters would then
    // report as stored.
    const auto it = meters_.find(session->adapter_number);
    NfxTrafficMeterBlock block{};
    if (it != meters_.end()) {
        block = it->second;
    } else {
        // Before anything is stored the caller gets a zeroed block that carries just the adapter
        // number.
        block.adapter_number = session->adapter_number;
    }
    std::memcpy(meters, &block, sizeof block);
    return 0;
}

std::uint32_t RecordingBackend::setTrafficMeters(NfxSessionBlock* session,
                                                 const NfxTrafficMeterBlock* meters) {
    std::lock_guard lock(mutex_);
    // Still asks for an open session, so on a closed one the breach is reported rather than the
    // null pointer.
    if (!meters) {
        const std::uint32_t result = BeginSession("setTrafficMeters", session, Need::kOpenSession);
        if (result != 0) return result;
        return Fail(NFX_ERROR_INVALID_PARAMETER);
    }
    const std::uint32_t result =
        BeginSession("setTrafficMeters", session, Need::kOpenSession, {}, CopyOf(meters));
    if (result != 0) return result;
    // Stored under the session's adapter, whatever number the block itself carries. A block with
    // adapter_number 0 set through adapter 3 is read back from adapter 3 unchanged.
    std::memcpy(&meters_[session->adapter_number], meters, sizeof(NfxTrafficMeterBlock));
    return 0;
}

std::uint32_t RecordingBackend::disableApplicationFilters(NfxSessionBlock* session) {
    std::lock_guard lock(mutex_);
    // Logged only; the modelled filter table is not changed by this call or by its resume
    // counterpart.
    return BeginSession("disableApplicationFilters", session, Need::kOpenSession);
}

std::uint32_t RecordingBackend::resumeApplicationFilters(NfxSessionBlock* session) {
    std::lock_guard lock(mutex_);
    return BeginSession("resumeApplicationFilters", session, Need::kOpenSession);
}

// ---- filters

std::uint32_t RecordingBackend::setFilter(NfxSessionBlock* session, const std::uint8_t* command,
                                          std::uint32_t length) {
    // With the model on, the command also changes the table, and a command the model refuses fails
    // the call. With it off, the bytes are logged and accepted as they are.
    return RecordBuffer("setFilter", session, command, length, &RecordingBackend::ModelSetFilter);
}

std::uint32_t RecordingBackend::editFilter(NfxSessionBlock* session, const std::uint8_t* command,
                                           std::uint32_t length) {
    // Passes no model function, so an edit leaves the id lists alone even while the model is on.
    return RecordBuffer("editFilter", session, command, length);
}

std::uint32_t RecordingBackend::setFilterList(NfxSessionBlock* session, const std::uint8_t* list,
                                              std::uint32_t length) {
    // The list replaces one direction of the modelled table; its bytes are logged even if the
    // model then refuses them.
    return RecordBuffer("setFilterList", session, list, length,
                        &RecordingBackend::ModelSetFilterList);
}

std::uint32_t RecordingBackend::setIATList(NfxSessionBlock* session, const std::uint8_t* list,
                                           std::uint32_t length) {
    // Recorded as raw bytes without looking inside; the same holds for the next three buffer
    // calls.
    return RecordBuffer("setIATList", session, list, length);
}

std::uint32_t RecordingBackend::setIFTList(NfxSessionBlock* session, const std::uint8_t* list,
                                           std::uint32_t length) {
    return RecordBuffer("setIFTList", session, list, length);
}

std::uint32_t RecordingBackend::setICTList(NfxSessionBlock* session, const std::uint8_t* list,
                                           std::uint32_t length) {
    return RecordBuffer("setICTList", session, list, length);
}

std::uint32_t RecordingBackend::editApplicationFilter(NfxSessionBlock* session,
                                                      const std::uint8_t* buffer,
                                                      std::uint32_t length) {
    return RecordBuffer("editApplicationFilter", session, buffer, length);
}

std::uint32_t RecordingBackend::deleteFilter(NfxSessionBlock* session,
                                             const std::uint32_t* filter_id) {
    std::lock_guard lock(mutex_);
    // Read ahead of the checks because the id is part of the log entry. A null pointer is logged
    // as 0x00000000 with no bytes.
    const std::uint32_t id = filter_id ? *filter_id : 0u;
    const std::uint32_t result =
        BeginSession("deleteFilter", session, Need::kOpenSession, Format("0x%08x", id),
                     filter_id ? CopyOf(filter_id) : std::vector<std::uint8_t>{});
    if (result != 0) return result;
    if (!filter_id) {
        return Fail(NFX_ERROR_INVALID_PARAMETER);
    }
    // With the model off any id is accepted, so a test can delete filters it never set up.
    if (filter_table_model_) {
        if (const std::uint32_t r = ModelDeleteFilter(session->adapter_number, id); r != 0)
            return Fail(r);
    }
    return 0;
}

std::uint32_t RecordingBackend::queryFilterListOids(NfxSessionBlock* session, std::uint8_t* buffer,
                                                    std::uint32_t size) {
    std::lock_guard lock(mutex_);
    constexpr std::uint32_t kHeader = 4;  // u8 instance, u8 direction, u16 count
    // The caller names the direction inside the buffer. A buffer too short for the header is
    // logged as direction 0 and refused below.
    const std::uint8_t direction = buffer && size >= kHeader ? buffer[1] : 0;
    // The buffer is copied for the log before the answer overwrites it, so the log keeps what the
    // caller sent.
    const std::uint32_t result =
        BeginSession("queryFilterListOids", session, Need::kOpenSession,
                     Format("direction=%u size=%u", direction, size), CopyOf(buffer, size));
    if (result != 0) return result;
    if (!buffer || size < kHeader) {
        return Fail(NFX_ERROR_INVALID_PARAMETER);
    }
    const auto& ids = filter_ids_[{session->adapter_number, direction}];
    // Counts whole ids only. A 13-byte buffer gives (13 - 4) / 4 = 2, and its last byte is left
    // untouched.
    const std::size_t capacity = (size - kHeader) / 4;
    // Limited by the room, by the ids on hand and by the 16-bit count field. Ids that do not fit
    // are left out without an error.
    const auto n =
        static_cast<std::uint16_t>(std::min<std::size_t>({capacity, ids.size(), 0xFFFF}));
    // Only the count in bytes 2 and 3 and the ids after it are written; the first two bytes stay
    // as the caller set them.
    std::memcpy(buffer + 2, &n, sizeof n);
    for (std::size_t i = 0; i < n; ++i) std::memcpy(buffer + kHeader + 4 * i, &ids[i], 4);
    return 0;
}

std::uint32_t RecordingBackend::setPromiscuousMode(NfxSessionBlock* session, std::uint32_t on) {
    std::lock_guard lock(mutex_);
    return BeginSession("setPromiscuousMode", session, Need::kOpenSession, Format("%u", on));
}

std::uint32_t RecordingBackend::getMonitorRecordsLost(NfxSessionBlock* session,
                                                      std::uint32_t* lost) {
    // Bypasses Begin: the call is not logged and takes no scripted result, so it can be repeated
    // without changing a transcript. On an error `lost` is not written.
    if (session == nullptr || lost == nullptr) return NFX_ERROR_INVALID_PARAMETER;
    std::lock_guard lock(mutex_);
    if (OpenSession(session) == nullptr) return NFX_ERROR_NO_SESSION;
    const auto it = monitor_lost_.find(session->adapter_number);
    *lost = it != monitor_lost_.end() ? it->second : 0;
    return NFX_SUCCESS;
}

// ---- address help

std::uint32_t RecordingBackend::InitSnmpInetMib() {
    // Returns 1 for ready unless a value was scripted.
    std::lock_guard lock(mutex_);
    // A scripted result is the answer itself: script 0 for not ready.
    return Answer("InitSnmpInetMib", 1);
}

void RecordingBackend::FreeSnmpInetMib() {
    std::lock_guard lock(mutex_);
    // Returns nothing that could be scripted, so it goes straight to the log.
    calls_.push_back(RecordedCall{"FreeSnmpInetMib", -1, {}, {}, 0});
}

std::uint32_t RecordingBackend::QuerySnmpIPAddress(const std::uint8_t* mac,
                                                   std::uint32_t mac_length,
                                                   std::uint32_t* addresses, std::uint32_t* masks,
                                                   std::uint32_t capacity, std::uint8_t* count) {
    std::lock_guard lock(mutex_);
    std::string text;
    // The log text reads six bytes, so it is built only when the pointer and length allow that. A
    // malformed address is logged without arguments.
    if (mac && mac_length == 6) {
        text =
            Format("%02x-%02x-%02x-%02x-%02x-%02x", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
    }
    const std::uint32_t result = Begin("QuerySnmpIPAddress", -1, text, {});
    if (result != 0) return result;
    // The two arrays may be null when the capacity is 0, since no pair is written then.
    if (!mac || mac_length != 6 || !count || (capacity != 0 && (!addresses || !masks))) {
        return Fail(NFX_ERROR_INVALID_PARAMETER);
    }
    MacAddress key;
    std::copy(mac, mac + 6, key.begin());
    const auto it = interfaces_.find(key);
    // An address no test has set up is an error, unlike a known one with an empty list, which
    // succeeds with a count of 0.
    if (it == interfaces_.end()) {
        *count = 0;
        return Fail(NFX_ERROR_NO_DRIVER);
    }
    // The count is returned in one byte, so at most 255 pairs are given. Two known addresses and a
    // capacity of 1 give n = 1.
    const std::size_t n = std::min<std::size_t>({capacity, it->second.size(), std::size_t{0xFF}});
    for (std::size_t i = 0; i < n; ++i) {
        addresses[i] = it->second[i].first;
        masks[i] = it->second[i].second;
    }
    *count = static_cast<std::uint8_t>(n);
    return 0;
}

}  // namespace nfx::nfxsdk
