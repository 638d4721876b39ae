/*
 * Serves the notifier's end of a shared memory block: alerts come out of its ring, trust requests
 * out of one queue, and decisions go into another. The reading calls open the share themselves;
 * AttachAlertShare claims the owner word when no live process holds it. PollTrustRequest takes one
 * request and, if enough time is left, answers it from remembered_, opens a prompt, or parks it in
 * waiting_ while its process has one open. AnswerTrustRequest posts the decision, settles parked
 * requests and adds the process to feed_, from which FeedWaiting opens a prompt at a later poll.
 */
#include "tray/core/alert_share_client.h"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <fstream>
#include <sstream>

#include "common/object_names.h"
#include "common/security.h"
#include "common/system_error.h"
#include "common/trace_log.h"
#include "platform/base/case_fold.h"
#include "platform/base/clock.h"
#include "platform/kobj/security.h"

namespace nfx::tray {
namespace {

using appcontrol::kAlertShareSize;
using appcontrol::kQueueCapacity;
using appcontrol::LoadShareWord;
using appcontrol::StoreShareWord;

// Overwrites the last character, so a completely filled field loses it: "abcd" in a char[4]
// becomes "abc".
template <std::size_t N>
void Terminate(char (&field)[N]) {
    field[N - 1] = '\0';
}

template <std::size_t N>
std::string_view Text(const char (&field)[N]) {
    return host::FieldView(field);
}

// The list entries of a request, as copies (the record is packed).
std::vector<TrustListEntry> Components(const TrustRequest& request) {
    // The count is capped here as well as in SanitizeRequest, so the copy loop stays inside the
    // record's array even for a request that did not pass through there.
    std::vector<TrustListEntry> out(
        std::min<std::size_t>(request.componentCount, NFX_TRUST_MAX_COMPONENTS));
    for (std::size_t i = 0; i < out.size(); ++i) {
        std::memcpy(&out[i],
                    reinterpret_cast<const std::byte*>(&request) +
                        offsetof(TrustRequest, components) + i * sizeof(TrustListEntry),
                    sizeof(TrustListEntry));
        Terminate(out[i].path);
    }
    return out;
}

TrustResponse ResponseFor(const TrustRequest& request, std::uint32_t decision) {
    TrustResponse response;
    // The whole record is later copied into the share byte for byte, so fields not set below must
    // hold zero rather than stack contents.
    std::memset(&response, 0, sizeof response);
    response.pid = request.pid;
    response.connectionId = request.connectionId;
    std::memcpy(response.host, request.host, sizeof response.host);
    response.host[sizeof response.host - 1] = '\0';
    response.reason = request.reason;
    response.decision = decision;
    return response;
}

bool IsOnce(std::uint32_t decision) {
    return decision == appcontrol::kAllowOnce || decision == appcontrol::kBlockOnce;
}

}  // namespace

bool ReadNextAlertFrom(std::span<std::byte> share, std::uint32_t now, AlertKey& last,
                       AlertSlot& out) {
    if (share.size() < kAlertShareSize) return false;
    // The read index lives in shared memory, so its value is checked before use: one past the last
    // slot restarts the walk from 0.
    std::uint8_t read = static_cast<std::uint8_t>(share[host::kRingReadIndexOffset]);
    if (read > host::kRingSlots) read = 0;
    const std::uint8_t write = host::ReadRingWriteIndex(share);
    // write is read once, so r meets it within 25 steps.
    while (write != 0 && read != write) {
        read = host::NextRingIndex(read);
        const auto slot = host::ReadRingSlot(share, read);
        if (!slot) break;
        const std::uint32_t tick = slot->tick;
        // Signed, so that a slot stamped just after `now` was taken counts as new.
        if (static_cast<std::int32_t>(now - tick) > static_cast<std::int32_t>(kAlertMaxAgeMs)) {
            // The index has already moved on, so an outdated slot is passed for good and not
            // looked at again by the next call.
            continue;
        }
        AlertKey key;
        std::memcpy(key.data(), &*slot, key.size());
        // The key is the slot's leading bytes. A slot equal to the last alert delivered is
        // skipped, so the same alert is not shown twice in a row.
        if (key == last) continue;
        last = key;
        out = *slot;
        // Stores the delivered slot's own index; the next call steps past it first and continues
        // with the one after.
        share[host::kRingReadIndexOffset] = static_cast<std::byte>(read);
        return true;
    }
    share[host::kRingReadIndexOffset] = static_cast<std::byte>(read);
    return false;
}

// The record was copied from shared memory, so nothing in it is taken as well formed. Every path
// is terminated, including those in entries beyond the counts, and the counts are capped to the
// array sizes, so later loops and string views stay within the record.
void SanitizeRequest(TrustRequest& request) {
    Terminate(request.name);
    Terminate(request.path);
    Terminate(request.host);
    if (request.parentCount > NFX_TRUST_MAX_PARENTS) request.parentCount = NFX_TRUST_MAX_PARENTS;
    if (request.componentCount > NFX_TRUST_MAX_COMPONENTS) {
        request.componentCount = NFX_TRUST_MAX_COMPONENTS;
    }
    for (std::size_t i = 0; i < NFX_TRUST_MAX_PARENTS; ++i) Terminate(request.parents[i].path);
    for (std::size_t i = 0; i < NFX_TRUST_MAX_COMPONENTS; ++i) {
        Terminate(request.components[i].path);
    }
}

// Takes from the end of the queue, newest first: with a count of 3 it stores 2 and copies entry 2,
// leaving entries 0 and 1 in place. No entries have to be shifted. The count and the entry change
// in separate steps, so the caller must hold the request mutex, as PollTrustRequest does.
bool TakeNewestRequest(std::span<std::byte> share, TrustRequest& out) {
    if (share.size() < kAlertShareSize) return false;
    const std::uint32_t count = appcontrol::ReadQueueCount(share, appcontrol::kShareRequestCount);
    if (count == 0) return false;
    StoreShareWord(share, appcontrol::kShareRequestCount, count - 1);
    std::memcpy(&out, share.data() + appcontrol::kShareRequests + (count - 1) * sizeof out,
                sizeof out);
    SanitizeRequest(out);
    return true;
}

// Needs the response mutex held by the caller. With a count of 2 the record goes to entry 2 and
// the count becomes 3; a full queue is left unchanged and gives false.
bool AppendResponse(std::span<std::byte> share, const TrustResponse& response) {
    if (share.size() < kAlertShareSize) return false;
    const std::uint32_t count = appcontrol::ReadQueueCount(share, appcontrol::kShareResponseCount);
    if (count >= kQueueCapacity) return false;
    std::memcpy(share.data() + appcontrol::kShareResponses + count * sizeof response, &response,
                sizeof response);
    StoreShareWord(share, appcontrol::kShareResponseCount, count + 1);
    return true;
}

// The tick counter is 32 bits wide and wraps, so the difference is taken modulo 2^32 and read as
// signed. A deadline of 0x10 seen at 0xFFFFFFF0 gives 0x20, 32 ms left; a deadline of 100 seen at
// 150 gives -50, returned as 0. This holds while the two are less than 2^31 ms apart.
std::uint32_t TimeLeft(std::uint32_t deadline, std::uint32_t now) {
    const auto left = static_cast<std::int32_t>(deadline - now);
    return left > 0 ? static_cast<std::uint32_t>(left) : 0;
}

// ---- owner probe

std::optional<ProcessIdentity> ParseProcessStat(std::string_view text) {
    // "pid (name) state ppid ..."; the name may hold blanks and parentheses, so it ends at the
    // last ')'. The start time is the 22nd field, the 20th after the name.
    const std::size_t open = text.find('(');
    // For "42 (a (b) c) S 1 ..." the first '(' and the last ')' enclose the name "a (b) c".
    const std::size_t close = text.rfind(')');
    if (open == std::string_view::npos || close == std::string_view::npos || close < open) {
        return std::nullopt;
    }
    ProcessIdentity identity;
    identity.name = std::string(text.substr(open + 1, close - open - 1));
    std::string_view rest = text.substr(close + 1);
    for (int field = 0; field < 20; ++field) {
        const std::size_t start = rest.find_first_not_of(' ');
        if (start == std::string_view::npos) return std::nullopt;
        const std::size_t end = rest.find(' ', start);
        const std::string_view word =
            rest.substr(start, end == std::string_view::npos ? rest.size() - start : end - start);
        // Field 0 is the state letter, so index 19 is the start time. The whole word must be a
        // number: "123x" is refused, as is a line that ends before this field.
        if (field == 19) {
            const auto [ptr, ec] =
                std::from_chars(word.data(), word.data() + word.size(), identity.start_time);
            if (ec != std::errc() || ptr != word.data() + word.size()) return std::nullopt;
            return identity;
        }
        if (end == std::string_view::npos) return std::nullopt;
        rest = rest.substr(end);
    }
    return std::nullopt;
}

// Nothing is returned for pid 0, a process that is gone, an unreadable line or a zombie; IsAlive
// treats all of these as not alive.
std::optional<ProcessIdentity> ReadProcessIdentity(std::uint32_t pid) {
    if (pid == 0) return std::nullopt;
    std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
    if (!file) return std::nullopt;
    std::string text;
    std::getline(file, text);
    auto identity = ParseProcessStat(text);
    // A zombie has ended.
    if (identity && text.size() > text.rfind(')') + 2 && text[text.rfind(')') + 2] == 'Z') {
        return std::nullopt;
    }
    return identity;
}

ProcOwnerProbe::ProcOwnerProbe(std::set<std::string> programs, Reader reader)
    : programs_(std::move(programs)), reader_(std::move(reader)) {
    // An empty reader means the real /proc; a caller can pass its own to supply other identities.
    if (!reader_) reader_ = ReadProcessIdentity;
}

// A pid alone does not identify a process, since the system reuses it. The first accepted sighting
// records the start time, and later calls must find the same one: pid 40 first seen with start
// 1000 is not alive when it reappears with 5000. The name must match an entry of programs_
// exactly, including case; for ordinary processes the kernel cuts it to 15 bytes.
bool ProcOwnerProbe::IsAlive(std::uint32_t pid) {
    const auto identity = reader_(pid);
    if (!identity || !programs_.contains(identity->name)) return false;
    const auto [it, inserted] = start_times_.try_emplace(pid, identity->start_time);
    return inserted || it->second == identity->start_time;
}

// ---- the client

AlertShareClient::AlertShareClient(TrustPrompts& prompts, OwnerProbe& probe, std::uint32_t self)
    : prompts_(prompts), probe_(probe), self_(self) {}

AlertShareClient::~AlertShareClient() = default;

// Gives an empty span while no view is mapped. Users of the span compare its size with
// kAlertShareSize first, so an unopened share needs no separate test.
std::span<std::byte> AlertShareClient::Bytes() const {
    if (!share_ || share_->view() == nullptr) return {};
    return {static_cast<std::byte*>(share_->view()), static_cast<std::size_t>(share_->size())};
}

// 0 means either that the share is not open or that nobody has claimed it.
std::uint32_t AlertShareClient::Owner() const {
    const auto bytes = Bytes();
    return bytes.size() < kAlertShareSize ? 0 : LoadShareWord(bytes, appcontrol::kShareOwnerPid);
}

// The values are kept in the members in any case, but reach the share only while this process owns
// it, so that another owner's settings are not overwritten. TakeOwnership publishes the kept
// values later.
void AlertShareClient::SetSettings(bool show, bool warn) {
    show_ = show;
    warn_ = warn;
    const auto bytes = Bytes();
    if (bytes.size() >= kAlertShareSize && Owner() == self_) {
        bytes[appcontrol::kShareAlertsEnabled] =
            std::byte{show ? std::uint8_t{1} : std::uint8_t{0}};
        bytes[appcontrol::kSharePromptsEnabled] =
            std::byte{warn ? std::uint8_t{1} : std::uint8_t{0}};
    }
}

void AlertShareClient::TakeOwnership() {
    const auto bytes = Bytes();
    if (bytes.size() < kAlertShareSize) return;
    // The owner word has to be written before SetSettings, which leaves the share's flags alone
    // unless it finds this process as owner.
    StoreShareWord(bytes, appcontrol::kShareOwnerPid, self_);
    SetSettings(show_, warn_);
}

// The event is opened, not created: if nobody has made it yet, the signal is simply not given.
void AlertShareClient::SetAttachEvent() {
    kobj::Event attach;
    if (kobj::Event::Open(common::GlobalObjectName(appcontrol::kTrayAttachEventName),
                          kobj::kSynchronize | kobj::kModifyState, attach) == 0) {
        (void)attach.Set();
    }
}

// May be called repeatedly: parts that already exist are kept and missing ones tried again, until
// all five are there and ready_ short-circuits the call. A true result says nothing about
// ownership, which another live process may hold.
bool AlertShareClient::OpenAlertShare() {
    if (ready_) return true;
    common::SecurityDescriptor descriptor;
    common::AccessList* list = common::BuildAdminSDIfNT(&descriptor);
    common::SecurityAttributes attributes{list != nullptr ? &descriptor : nullptr, false};
    // The queues' mutexes and events: the administrators' descriptor on the NT family; with no
    // descriptor (Windows 9x) the creator and administrators, as for the share. A wait takes a
    // mutex, so another user who could open one could hold the service's prompts on its waits.
    const kobj::ObjectSecurity security =
        list != nullptr ? common::ObjectSecurityFor(&attributes) : kobj::DefaultObjectSecurity();

    bool attached = false;
    if (!share_) {
        auto share = std::make_unique<common::SharedMemoryView>();
        try {
            // The share names every user's held programs, their peers and the alerts: it is
            // the notifier's and the administrators' alone (no descriptor: creator and
            // administrators), readable by no other user.
            share->Create(kAlertShareSize, common::GlobalObjectName(appcontrol::kAlertShareName),
                          nullptr);
            // Zeroing a new share makes it unowned with empty queues. One that existed before is
            // kept as it is, since it may carry another process's owner word and entries.
            if (share->created_new()) std::memset(share->view(), 0, kAlertShareSize);
            // share_ must be set before Owner() and TakeOwnership() are called, because both reach
            // the memory through it. If Create throws, share_ stays empty and the next call tries
            // again.
            share_ = std::move(share);
            const std::uint32_t owner = Owner();
            if (owner == 0 || (owner != self_ && !probe_.IsAlive(owner))) {
                TakeOwnership();
                attached = true;
            }
        } catch (const common::SystemErrorException& e) {
            common::TraceLog(common::kTraceWarning, "Error creating shared memory [%s]",
                             common::SystemErrorText(e.code()).c_str());
        }
    }
    const auto make_mutex = [&](std::string_view name, kobj::Mutex& out) {
        if (!out.IsValid()) {
            (void)kobj::Mutex::Create(common::GlobalObjectName(name), false, &security, out);
        }
    };
    const auto make_event = [&](std::string_view name, kobj::Event& out) {
        if (!out.IsValid()) {
            (void)kobj::Event::Create(common::GlobalObjectName(name), false, false, &security, out);
        }
    };
    make_mutex(appcontrol::kRequestMutexName, request_mutex_);
    make_mutex(appcontrol::kResponseMutexName, response_mutex_);
    make_event(appcontrol::kRequestEventName, request_event_);
    make_event(appcontrol::kResponseEventName, response_event_);
    // Freed after the last Create call that uses the security built from this list.
    common::FreeAdminSD(list);
    if (share_) SetAttachEvent();
    (void)attached;
    ready_ = share_ && request_mutex_.IsValid() && response_mutex_.IsValid() &&
             request_event_.IsValid() && response_event_.IsValid();
    return ready_;
}

bool AlertShareClient::AttachAlertShare() {
    if (!OpenAlertShare()) return false;
    const std::uint32_t owner = Owner();
    if (owner == self_) return true;
    if (owner != 0 && probe_.IsAlive(owner)) return false;
    TakeOwnership();
    SetAttachEvent();
    // The owner word is read back instead of assumed, so the result is false if another client has
    // stored its own pid in the meantime.
    return Owner() == self_;
}

bool AlertShareClient::ReadNextAlert(AlertSlot& out) {
    if (!OpenAlertShare()) return false;
    // last_alert_ carries the key of the last delivered alert from one call to the next.
    return ReadNextAlertFrom(Bytes(), platform::TickCount(), last_alert_, out);
}

std::size_t AlertShareClient::WaitingCount(std::uint32_t pid) const {
    const auto it = waiting_.find(pid);
    return it == waiting_.end() ? 0 : it->second.size();
}

void AlertShareClient::OpenPrompt(const TrustRequest& request, std::uint32_t time_left,
                                  std::uint32_t duration) {
    const std::uint32_t pid = request.pid;  // a copy: the record is packed
    // The pid is marked before the prompt is opened. Should the prompt be answered within the
    // call, AnswerTrustRequest then finds the mark and removes it; marking afterwards would leave
    // the process blocked behind a prompt already closed.
    open_prompts_.insert(pid);
    prompts_.OpenTrustPrompt(request, time_left, duration);
}

// Handles at most one queued request per call. The mutex covers just the removal from the queue
// and is released before any prompt or answer, so the other side is not held up by the user
// interface. If the mutex is not obtained in time, the call does nothing, not even feeding parked
// requests.
void AlertShareClient::PollTrustRequest(std::uint32_t duration) {
    if (!OpenAlertShare()) return;
    if (!request_mutex_.WaitFor(kQueueMutexWaitMs)) return;  // abandoned counts as taken
    auto request = std::make_unique<TrustRequest>();
    const bool taken = TakeNewestRequest(Bytes(), *request);
    (void)request_mutex_.Release();

    if (!taken) {
        // Remembered decisions serve a burst of queued requests: they last until a poll finds the
        // queue empty, after which the same process is asked about again.
        remembered_.clear();
    } else {
        const std::uint32_t left = TimeLeft(request->deadline, platform::TickCount());
        const std::uint32_t pid = request->pid;
        // A request with kShowPromptMinMs or less remaining is dropped without an answer, as there
        // is no longer time to ask the user.
        if (left > kShowPromptMinMs) {
            if (!open_prompts_.contains(pid)) {
                TrustResponse response;
                if (FindRememberedDecision(*request, response)) {
                    // Just the decision is reused. The remembered response names an earlier
                    // connection and host, so the answer is rebuilt from the present request.
                    PostTrustResponse(ResponseFor(*request, response.decision));
                } else {
                    OpenPrompt(*request, left, duration);
                }
            } else {
                // A process has one prompt at a time; further requests queue here in order of
                // arrival until AnswerTrustRequest settles them or hands the process to
                // FeedWaiting.
                waiting_[pid].push_back(*request);
            }
        }
    }
    FeedWaiting(duration);
}

void AlertShareClient::FeedWaiting(std::uint32_t duration) {
    while (!feed_.empty()) {
        const std::uint32_t pid = feed_.front();
        feed_.pop_front();
        // A newer request may have opened a prompt since the process was put in feed_. Its parked
        // requests then stay, and the answer to that prompt puts the pid in feed_ again.
        if (open_prompts_.contains(pid)) continue;
        auto it = waiting_.find(pid);
        // Requests whose time ran out while they waited are dropped; the next one is asked.
        while (it != waiting_.end()) {
            // Copied because pop_front destroys the element, and the erase below can destroy the
            // whole deque. Emptied deques are removed, so a pid in waiting_ has at least one
            // request.
            const TrustRequest request = it->second.front();
            it->second.pop_front();
            if (it->second.empty()) {
                waiting_.erase(it);
                it = waiting_.end();
            }
            const std::uint32_t left = TimeLeft(request.deadline, platform::TickCount());
            if (left > kShowPromptMinMs) {
                OpenPrompt(request, left, duration);
                // One prompt per process, so the rest stay parked. Leaving here also avoids using
                // the iterator after OpenPrompt, whose callee may change waiting_.
                break;
            }
        }
    }
}

// A decision carries over when the pid and program path match and every component of the new
// request was in the one the user decided on. After a decision on {a, b, c}, a request with {A, c}
// matches, while {a, d} does not and is asked. The host is not compared.
bool AlertShareClient::FindRememberedDecision(const TrustRequest& request,
                                              TrustResponse& response) const {
    const std::uint32_t pid = request.pid;
    const auto it = remembered_.find(pid);
    if (it == remembered_.end()) return false;
    const TrustRequest& known = it->second.first;
    if (known.pid != pid || !platform::EqualsNoCase(Text(known.path), Text(request.path))) {
        return false;
    }
    const auto known_components = Components(known);
    const auto components = Components(request);
    // Without components there is nothing to compare, so the request is asked. The size test
    // counts entries as listed: {a, a} does not match a remembered {a}.
    if (components.empty() || known_components.size() < components.size()) return false;
    for (const TrustListEntry& entry : components) {
        const bool listed = std::any_of(
            known_components.begin(), known_components.end(), [&](const TrustListEntry& k) {
                return platform::EqualsNoCase(Text(k.path), Text(entry.path));
            });
        if (!listed) return false;
    }
    response = it->second.second;
    return true;
}

// Called with the user's answer and the request the prompt was for. The answer goes out first,
// then the parked requests it covers, and last the process is released for its next prompt.
void AlertShareClient::AnswerTrustRequest(const TrustResponse& response,
                                          const TrustRequest& request) {
    PostTrustResponse(response);
    const std::uint32_t pid = request.pid;
    const std::uint32_t decision = response.decision;
    const auto it = waiting_.find(pid);
    if (it != waiting_.end()) {
        // A one-time decision settles just the parked requests for the same host, ignoring case:
        // with A, B and a parked, an answer for A also answers a, while B stays to be asked. Any
        // other decision settles all of them.
        if (IsOnce(decision)) {
            std::deque<TrustRequest> kept;
            for (const TrustRequest& waiting : it->second) {
                if (platform::EqualsNoCase(Text(waiting.host), Text(response.host))) {
                    PostTrustResponse(ResponseFor(waiting, decision));
                } else {
                    kept.push_back(waiting);
                }
            }
            if (kept.empty()) {
                waiting_.erase(it);
            } else {
                it->second = std::move(kept);
            }
        } else {
            // Requests of this process still in the share's queue have not been parked yet; this
            // entry lets the coming polls answer them without a new prompt.
            remembered_.insert_or_assign(pid, std::make_pair(request, response));
            for (const TrustRequest& waiting : it->second) {
                PostTrustResponse(ResponseFor(waiting, decision));
            }
            waiting_.erase(it);
        }
    }
    open_prompts_.erase(pid);
    // The next prompt is not opened here but by FeedWaiting during a later poll, so this call
    // returns before another one appears.
    feed_.push_back(pid);
}

void AlertShareClient::PostTrustResponse(const TrustResponse& response) {
    // Without a complete share, or when the mutex is not obtained in time, the response is
    // dropped; the caller is not told. The event is set after the mutex is released, so a woken
    // reader does not run into a lock still held here.
    if (!ready_ || !response_mutex_.WaitFor(kQueueMutexWaitMs)) return;
    (void)AppendResponse(Bytes(), response);
    (void)response_mutex_.Release();
    (void)response_event_.Set();
}

}  // namespace nfx::tray
