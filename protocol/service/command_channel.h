#pragma once
// The command channel: how a poster (the console, the notifier, or the service itself) hands one
// configuration command to the service's configuration task and gets its result code back.
//
// Protocol, over the shared block's command record and the named objects of named_objects.h:
//  1. Take the process's poster lock (posters of one process go one at a time), then the command
//     semaphore. The holder records itself in the block (semaphore holder word); a waiter takes
//     the semaphore over only when that holder has ended (or nobody was recorded for a whole
//     time-out), so a killed poster never blocks the channel, and a live one is never robbed.
//  2. Wait until no earlier command is still being run (configure event clear; for the service's
//     own poster: the configuration task idle).
//  3. Refuse a record in state 2 (nothing is written, the event is not set).
//  4. Write the record (group, instance, parameter, check word, code, state 1), then the next
//     post sequence, then set the configure event.
//  5. Wait until the completed sequence equals ours (the done event wakes the poster at once;
//     each round of the wait is bounded), then read the result code. A result is never taken
//     from another command. A poster that gives up clears the configure event itself.
//  6. Clear the holder word and release the semaphore: only a poster that holds it releases it.
//
// The configuration task (service/engine/configurator.h) clears the configure event only while the
// post sequence is still the one it ran, so a command posted after a poster gave up is never lost.
// The service's own posters (PosterLimits::in_process) ask the service they run in for its block
// and its configuration task's readiness through the InProcessConfigurator it registers
// (service/engine/command_channel.h).
//
// Threads: a CommandPoster is used by one thread at a time; different posters of one process
// may post from any threads (the poster lock serialises them). SetInProcessConfigurator may be
// called from any thread.

#include <cstdint>
#include <memory>
#include <optional>

#include "common/shared_memory.h"
#include "platform/kobj/objects.h"
#include "protocol/service/command_codes.h"
#include "protocol/service/result_codes.h"
#include "protocol/service/shared_block.h"

namespace nfx::engine {

// The check word every poster stores and the executor compares: the DWORD "CommandCheckWord" of
// HKLM\Software\Zanthor\Velmora, default 0x5A3C96E1. Read once per process. It is a guard value
// against stray writes, not an authorisation: who may post is decided by the objects' modes.
[[nodiscard]] std::uint32_t CommandCheckWord();
inline constexpr std::uint32_t kDefaultCommandCheckWord = 0x5A3C96E1;

// The presence test of the console and the notifier: true when the service's configure event
// exists, also when this process may not open it (access denied means it exists).
[[nodiscard]] bool ServiceRunning();

// What the service's own posters ask of the service they run in: the block its engine made and
// the readiness of its configuration task. The service registers one for the process (it lives
// as long as the process); without one an in-process poster finds no block.
class InProcessConfigurator {
public:
    virtual ~InProcessConfigurator() = default;
    // The engine's shared block, created when it does not exist yet; invalid when that failed.
    [[nodiscard]] virtual SharedBlockView Block() = 0;
    // False at once while the configuration task is not available; otherwise waits until it is
    // idle, or until quit (when given) is set, and returns true only for the former.
    [[nodiscard]] virtual bool WaitIdle(kobj::Event* quit) = 0;
    virtual void SetIdle() = 0;  // the command was not run after all
    virtual void SetBusy() = 0;  // a command is being posted
    // False once the configuration task has ended.
    [[nodiscard]] virtual bool Available() const = 0;
};
// Registers the process's in-process configurator (not owned; it must outlive every poster).
void SetInProcessConfigurator(InProcessConfigurator* configurator);

// The limits of one kind of poster. Waits pass through ScaleTimeout.
struct PosterLimits {
    std::uint32_t semaphore_ms;    // give up on the semaphore after this (kInfinite: never)
    std::uint32_t round_ms;        // one round of the pending and answer waits
    std::uint32_t pending_rounds;  // rounds to wait while an earlier command runs
    std::uint32_t answer_rounds;   // rounds to wait for the answer (kInfinite: no limit)
    bool in_process;               // the service's own poster: readiness from ConfiguratorReady
};

// The console: 10 s for the semaphore, 10 rounds of 1 s while a command is pending, 60 rounds of
// 1 s for the answer.
[[nodiscard]] PosterLimits ConsolePosterLimits();
// The notifier: as the console.
[[nodiscard]] PosterLimits NotifierPosterLimits();
// The console: 10 s for the semaphore, 10 rounds of 1 s while a command is pending, 60 rounds of
// 1 s for the answer.
[[nodiscard]] PosterLimits ConsolePosterLimits();
// The notifier: as the console.
[[nodiscard]] PosterLimits NotifierPosterLimits();

struct CommandArgs {
    std::uint32_t adapter_group = 0;
    std::uint32_t instance = kAllInstances;
    std::uint32_t parameter = 0;
    std::uint32_t code = 0;
};

struct PostOutcome {
    // 0: the command was handed over and has run; result holds its result code. Otherwise why
    // nothing (or no answer) came: kResultConfigEvent (no configure event, or no right to it),
    // kResultConfigSemaphore (no semaphore, or it could not be had in time), kResultInvalidState
    // (nothing posted: configuration task not available, quit, record in state 2, earlier command
    // still pending, or no answer in time), kResultWaitFailed, kResultSharedMemory (no block).
    ResultCode status = kResultInvalidState;
    ResultCode result = kResultSuccess;
};

class CommandPoster {
public:
    // check_word: what the poster stores (CommandCheckWord() unless a test says otherwise).
    explicit CommandPoster(PosterLimits limits, std::optional<std::uint32_t> check_word = {});
    ~CommandPoster();
    CommandPoster(const CommandPoster&) = delete;
    CommandPoster& operator=(const CommandPoster&) = delete;

    // Posts one command (protocol above). quit, when given, ends any wait (nothing posted, or
    // no answer awaited).
    [[nodiscard]] PostOutcome Post(const CommandArgs& args, kobj::Event* quit = nullptr);
    // Stores the service mode byte; false when the block cannot be opened.
    bool SetServiceMode(std::uint8_t mode);

private:
    [[nodiscard]] ResultCode OpenObjects();
    [[nodiscard]] ResultCode TakeSemaphore(kobj::Event* quit);
    void ReleaseSemaphore();
    [[nodiscard]] ResultCode WaitNotPending(kobj::Event* quit);
    [[nodiscard]] ResultCode WaitForAnswer(std::uint32_t sequence, kobj::Event* quit);

    PosterLimits limits_;
    std::uint32_t check_word_;
    kobj::Event configure_;
    kobj::Semaphore semaphore_;
    kobj::Event done_;
    std::unique_ptr<common::SharedMemoryView> view_;  // other processes' view of the block
    SharedBlockView block_;
    bool holding_ = false;
};

// Who keeps the service mode byte around the mode commands, and how.
enum class ModeKeeper { kConsole, kNotifier };
// Posts a mode command (34 allow all, 35 enforce, 40 block all, 41 resume) and keeps the block's
// service mode byte as that program does: the console stores 1 after 34 and 2 after 40 when they
// ran, and 0 with 35 and 41; the notifier stores 1 after 34, 0 before 35 and 2 after 40. Other
// codes are posted without touching the byte. Returns the command's result code, or 1.
[[nodiscard]] std::uint32_t PostModeCommand(CommandPoster& poster, ModeKeeper keeper,
                                            std::uint32_t code);

// The console's poster: the command's result code, or 1 when it could not be posted or no
// answer came.
[[nodiscard]] std::uint32_t PostConsoleCommand(CommandPoster& poster, const CommandArgs& args);

}  // namespace nfx::engine
