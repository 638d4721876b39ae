#include "protocol/service/command_channel.h"

#include <unistd.h>

#include <atomic>

#include "common/object_names.h"
#include "common/trace_log.h"
#include "platform/base/clock.h"
#include "platform/base/status.h"
#include "platform/registry/registry.h"
#include "protocol/service/named_objects.h"

namespace nfx::engine {
namespace {

using common::TraceLog;
using platform::kInfinite;

constexpr std::uint32_t kRoundMs = 1000;
// The service's own poster reports once that it still waits for the semaphore.
constexpr std::uint32_t kServiceSemaphoreReportMs = 30000;

// Serialises the posters of this process. An unnamed kernel mutex, so that its wait can end on a
// poster's quit event too.
kobj::Mutex& PosterLock() {
    static kobj::Mutex* const lock = [] {
        auto* mutex = new kobj::Mutex();
        (void)kobj::Mutex::Create("", false, nullptr, *mutex);
        return mutex;
    }();
    return *lock;
}

std::atomic<InProcessConfigurator*> g_in_process{nullptr};

InProcessConfigurator* Configurator() { return g_in_process.load(std::memory_order_acquire); }

bool ConfiguratorAvailable() {
    InProcessConfigurator* configurator = Configurator();
    return configurator != nullptr && configurator->Available();
}

bool IsSet(kobj::Event& event) { return event.Wait(0).status == kobj::WaitStatus::kSignalled; }

}  // namespace

std::uint32_t CommandCheckWord() {
    static const std::uint32_t word = [] {
        std::uint32_t value = kDefaultCommandCheckWord;
        reg::Key key;
        if (reg::Key::Open(reg::RootKey::kLocalMachine, common::kProductKey, reg::Access::kRead,
                           key) == 0) {
            std::uint32_t stored = 0;
            if (key.GetDword("CommandCheckWord", stored) == 0) value = stored;
        }
        return value;
    }();
    return word;
}

bool ServiceRunning() {
    kobj::Event event;
    const platform::Status status =
        kobj::Event::Open(common::GlobalObjectName(kConfigureEventName), kobj::kSynchronize, event);
    return status == platform::kSuccess || status == platform::kErrorAccessDenied;
}

void SetInProcessConfigurator(InProcessConfigurator* configurator) {
    g_in_process.store(configurator, std::memory_order_release);
}

PosterLimits ConsolePosterLimits() { return {10000, kRoundMs, 10, 60, false}; }
PosterLimits NotifierPosterLimits() { return ConsolePosterLimits(); }

CommandPoster::CommandPoster(PosterLimits limits, std::optional<std::uint32_t> check_word)
    : limits_(limits), check_word_(check_word.value_or(CommandCheckWord())) {}

CommandPoster::~CommandPoster() {
    if (holding_) ReleaseSemaphore();
}

ResultCode CommandPoster::OpenObjects() {
    constexpr std::uint32_t kRights = kobj::kSynchronize | kobj::kModifyState;
    if (!configure_.IsValid() && kobj::Event::Open(common::GlobalObjectName(kConfigureEventName),
                                                   kRights, configure_) != 0) {
        return kResultConfigEvent;
    }
    if (!semaphore_.IsValid() &&
        kobj::Semaphore::Open(common::GlobalObjectName(kConfigureSemaphoreName), kRights,
                              semaphore_) != 0) {
        return kResultConfigSemaphore;
    }
    if (!done_.IsValid() &&
        kobj::Event::Open(common::GlobalObjectName(kCommandDoneEventName), kRights, done_) != 0) {
        return kResultConfigEvent;
    }
    if (!block_.valid()) {
        if (limits_.in_process) {
            InProcessConfigurator* configurator = Configurator();
            if (configurator != nullptr) block_ = configurator->Block();
        } else {
            auto view = std::make_unique<common::SharedMemoryView>();
            view->Open(common::GlobalObjectName(kServiceSharedBlockName), kServiceSharedBlockSize);
            if (view->view() != nullptr) {
                block_ = SharedBlockView(
                    std::span<std::byte>(static_cast<std::byte*>(view->view()), view->size()));
                view_ = std::move(view);
            }
        }
        if (!block_.valid()) return kResultSharedMemory;
    }
    return kResultSuccess;
}

ResultCode CommandPoster::TakeSemaphore(kobj::Event* quit) {
    const std::uint64_t own = OwnProcessToken();
    std::uint64_t waited_ms = 0;
    std::uint64_t unrecorded_ms = 0;
    bool reported = false;
    for (;;) {
        const kobj::WaitResult r =
            quit != nullptr ? kobj::WaitForMultiple({&semaphore_, quit}, false, limits_.round_ms)
                            : semaphore_.Wait(limits_.round_ms);
        if (r.status == kobj::WaitStatus::kSignalled && r.index == 0) {
            block_.SemaphoreHolder().store(own, std::memory_order_release);
            holding_ = true;
            return kResultSuccess;
        }
        if (r.status == kobj::WaitStatus::kSignalled) return kResultInvalidState;  // quit
        if (r.status != kobj::WaitStatus::kTimeout) return kResultWaitFailed;
        waited_ms += limits_.round_ms;
        // Nobody recorded as holder for a whole time-out: the holder ended between taking the
        // semaphore and recording itself.
        std::uint64_t holder = block_.SemaphoreHolder().load(std::memory_order_acquire);
        unrecorded_ms = holder == 0 ? unrecorded_ms + limits_.round_ms : 0;
        const std::uint64_t patience =
            limits_.semaphore_ms == kInfinite ? kServiceSemaphoreReportMs : limits_.semaphore_ms;
        if ((holder != 0 && TokenProcessEnded(holder)) ||
            (holder == 0 && unrecorded_ms >= patience)) {
            if (block_.SemaphoreHolder().compare_exchange_strong(holder, own,
                                                                 std::memory_order_acq_rel)) {
                TraceLog(common::kTraceWarning,
                         "Poster: Took over the command semaphore of ended process [%u]",
                         static_cast<std::uint32_t>(holder >> 32));
                holding_ = true;
                return kResultSuccess;
            }
        }
        if (limits_.semaphore_ms == kInfinite) {
            if (!reported && waited_ms >= kServiceSemaphoreReportMs) {
                TraceLog(common::kTraceWarning,
                         "PostConfig: Still waiting for the command semaphore held by [%u]",
                         static_cast<std::uint32_t>(holder >> 32));
                reported = true;
            }
        } else if (waited_ms >= limits_.semaphore_ms) {
            return kResultConfigSemaphore;
        }
    }
}

void CommandPoster::ReleaseSemaphore() {
    holding_ = false;
    std::uint64_t own = OwnProcessToken();
    // Only what this poster holds is released: a holder word that is no longer ours means the
    // semaphore was taken over (it never is from a live holder).
    if (block_.SemaphoreHolder().compare_exchange_strong(own, 0, std::memory_order_acq_rel)) {
        (void)semaphore_.Release(1);
    }
}

ResultCode CommandPoster::WaitNotPending(kobj::Event* quit) {
    if (limits_.in_process) {
        InProcessConfigurator* configurator = Configurator();
        if (configurator == nullptr || !configurator->WaitIdle(quit)) return kResultInvalidState;
        configurator->SetBusy();
        return kResultSuccess;
    }
    for (std::uint32_t round = 0; IsSet(configure_); ++round) {
        if (round >= limits_.pending_rounds) return kResultInvalidState;
        const kobj::WaitResult r =
            quit != nullptr ? kobj::WaitForMultiple({&done_, quit}, false, limits_.round_ms)
                            : done_.Wait(limits_.round_ms);
        if (r.status == kobj::WaitStatus::kSignalled && r.index == 1) return kResultInvalidState;
        if (r.status == kobj::WaitStatus::kFailed) return kResultWaitFailed;
    }
    return kResultSuccess;
}

ResultCode CommandPoster::WaitForAnswer(std::uint32_t sequence, kobj::Event* quit) {
    const std::uint64_t service = block_.ServiceInstance().load(std::memory_order_acquire);
    for (std::uint32_t round = 0;; ++round) {
        if (block_.CompletedSequence().load(std::memory_order_acquire) == sequence) {
            return kResultSuccess;
        }
        const bool service_ended =
            limits_.in_process ? !ConfiguratorAvailable() : TokenProcessEnded(service);
        if (service_ended ||
            (limits_.answer_rounds != kInfinite && round >= limits_.answer_rounds)) {
            break;
        }
        const kobj::WaitResult r =
            quit != nullptr ? kobj::WaitForMultiple({&done_, quit}, false, limits_.round_ms)
                            : done_.Wait(limits_.round_ms);
        if (r.status == kobj::WaitStatus::kSignalled && r.index == 1) return kResultInvalidState;
        if (r.status == kobj::WaitStatus::kFailed) return kResultWaitFailed;
    }
    if (block_.CompletedSequence().load(std::memory_order_acquire) == sequence) return 0;
    // Giving up: the command is withdrawn, so that the next poster is not kept waiting for it.
    if (block_.PostSequence().load(std::memory_order_acquire) == sequence) (void)configure_.Reset();
    return kResultInvalidState;
}

PostOutcome CommandPoster::Post(const CommandArgs& args, kobj::Event* quit) {
    PostOutcome outcome;
    if (limits_.in_process) {
        // The service's own posters open the objects for each command: the engine that made them
        // may have stopped and another started since.
        configure_.Close();
        semaphore_.Close();
        done_.Close();
        block_ = {};
    }
    outcome.status = OpenObjects();
    if (outcome.status != kResultSuccess) return outcome;
    kobj::Mutex& lock = PosterLock();
    const kobj::WaitResult locked = quit != nullptr
                                        ? kobj::WaitForMultiple({&lock, quit}, false, kInfinite)
                                        : lock.Wait(kInfinite);
    const bool taken = (locked.status == kobj::WaitStatus::kSignalled ||
                        locked.status == kobj::WaitStatus::kAbandoned) &&
                       locked.index == 0;
    if (!taken) {
        outcome.status =
            locked.status == kobj::WaitStatus::kFailed ? kResultWaitFailed : kResultInvalidState;
        return outcome;
    }
    outcome.status = TakeSemaphore(quit);
    if (outcome.status == kResultSuccess) {
        outcome.status = WaitNotPending(quit);
        if (outcome.status == kResultSuccess && block_.CommandState() == kCommandLocked) {
            if (limits_.in_process) Configurator()->SetIdle();
            outcome.status = kResultInvalidState;
        }
        if (outcome.status == kResultSuccess) {
            ConfigCommand command{};
            command.adapter_group = args.adapter_group;
            command.instance = args.instance;
            command.parameter = args.parameter;
            command.check_word = check_word_;
            command.code = args.code;
            command.state = kCommandPosted;
            block_.WriteCommandFields(command);
            std::uint32_t sequence = block_.PostSequence().load(std::memory_order_acquire) + 1;
            if (sequence == 0) sequence = 1;  // 0 is the completed word of a fresh block
            block_.PostSequence().store(sequence, std::memory_order_release);
            if (configure_.Set() != 0) {
                if (limits_.in_process) Configurator()->SetIdle();
                outcome.status = kResultConfigEvent;
            } else {
                outcome.status = WaitForAnswer(sequence, quit);
                if (outcome.status == kResultSuccess) outcome.result = block_.CommandResult();
            }
        }
        ReleaseSemaphore();
    }
    (void)lock.Release();
    return outcome;
}

bool CommandPoster::SetServiceMode(std::uint8_t mode) {
    if (!block_.valid() && OpenObjects() != kResultSuccess && !block_.valid()) return false;
    block_.SetU8(block::kServiceMode, mode);
    return true;
}

std::uint32_t PostModeCommand(CommandPoster& poster, ModeKeeper keeper, std::uint32_t code) {
    const bool console = keeper == ModeKeeper::kConsole;
    if (code == kCmdEnableAdapter || (console && code == kCmdResumeFiltering)) {
        (void)poster.SetServiceMode(kModeEnforce);
    }
    const std::uint32_t result = PostConsoleCommand(poster, {0, kAllInstances, 0, code});
    // The notifier stores the mode once it has posted; the console only for a command that ran.
    if (console && result != kResultSuccess) return result;
    if (code == kCmdDisableAdapter) (void)poster.SetServiceMode(kModeAllowAll);
    if (code == kCmdSuspendFiltering) (void)poster.SetServiceMode(kModeBlockAll);
    return result;
}

std::uint32_t PostConsoleCommand(CommandPoster& poster, const CommandArgs& args) {
    const PostOutcome outcome = poster.Post(args);
    return outcome.status == kResultSuccess ? outcome.result : kResultGeneralFailure;
}

}  // namespace nfx::engine
