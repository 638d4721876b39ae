#pragma once
// The service link: the console's road to the running policy service. Signal posts one numbered
// command through the engine's command channel (the service's shared block, its configure event
// and command semaphore) and returns the command's 32-bit result; the mode commands switch the
// service between enforcing, Allow All and Block All and keep the block's mode byte.
//
// Signal gives up without posting when the console holds no block, the service is not running,
// or the service is in Allow All (every code but 35) or Block All (every code but 41): result 1
// and a trace line; only a stopped service is told to the user (in mode 1, one box saying the
// changes apply when the service starts). A command that could not be handed over or got no answer
// (an earlier command still pending after 10 polls, the semaphore not had within 10 s, a record the
// service has locked, no answer after 61 polls) also gives 1, never 0, so callers never take it for
// success; in mode 1 the "Unable to apply changes" box says so.
//
// The notifier's variant of Signal refuses only without a block or a running service (never
// because of Allow All or Block All) and says so in its own words: "Service is not active..." for
// a stopped service and "Unable to apply changes to Service [Code - %d]" for a failed command.
//
// Threads: the window thread only (Signal blocks it while it waits).

#include <cstdint>
#include <memory>

#include "console/shell/core/interfaces.h"
#include "protocol/service/command_channel.h"
#include "protocol/service/shared_block.h"

namespace nfx::console {

inline constexpr std::uint32_t kSignalBoxes = 1;
inline constexpr std::uint32_t kSignalSilent = 2;

// What the link needs of the main frame: whether it holds the service's block, and the block's
// service mode byte.
class ServiceFrame {
public:
    virtual ~ServiceFrame() = default;
    // True when the frame's service-active flag is set and the block is mapped.
    [[nodiscard]] virtual bool HasLiveBlock() const = 0;
    [[nodiscard]] virtual std::uint8_t ServiceMode() const = 0;
    virtual void SetServiceMode(std::uint8_t mode) = 0;
};

// A ServiceFrame over the service's shared block, mapped read-write on Map().
class SharedBlockFrame final : public ServiceFrame {
public:
    SharedBlockFrame();
    ~SharedBlockFrame() override;
    // Maps the block when it is not mapped yet; false when it cannot be opened.
    bool Map();
    void Unmap();
    void SetServiceActive(bool active) { active_ = active; }
    [[nodiscard]] bool mapped() const;
    [[nodiscard]] bool HasLiveBlock() const override { return active_ && mapped(); }
    [[nodiscard]] std::uint8_t ServiceMode() const override;
    void SetServiceMode(std::uint8_t mode) override;
    // The mapped block; an invalid view when it is not mapped.
    [[nodiscard]] engine::SharedBlockView view() const;

private:
    struct Mapping;
    std::unique_ptr<Mapping> mapping_;
    bool active_ = true;
};

// The limits of the console's poster: 10 s for the semaphore, 10 polls of 1 s while an earlier
// command is pending, 61 polls of 1 s for the answer.
[[nodiscard]] engine::PosterLimits SignalLimits();

// Whose Signal: the console's, or the taskbar notifier's.
enum class SignalVariant { kConsole, kNotifier };

class ServiceLink {
public:
    // check_word: the command check word (engine::CommandCheckWord() unless a test sets it).
    ServiceLink(ServiceFrame& frame, Prompter& prompter,
                std::optional<std::uint32_t> check_word = {},
                SignalVariant variant = SignalVariant::kConsole);

    // True when the service's configure event exists.
    [[nodiscard]] static bool IsServiceActive();
    [[nodiscard]] bool IsAllowAllState() const;
    [[nodiscard]] bool IsBlockAllState() const;

    // Posts one command; mode kSignalBoxes shows message boxes, kSignalSilent none.
    [[nodiscard]] std::uint32_t Signal(std::uint32_t group, std::uint32_t parameter,
                                       std::uint32_t instance, std::uint32_t code,
                                       std::uint32_t mode);

    // The main frame's mode commands. Each posts with boxes and writes the mode byte only when
    // the command succeeded. Enforce posts 35 in Allow All, 41 in Block All, nothing otherwise.
    std::uint32_t AllowAll();
    std::uint32_t BlockAll();
    std::uint32_t Enforce();

private:
    void ShowStopped();

    ServiceFrame& frame_;
    Prompter& prompter_;
    std::optional<std::uint32_t> check_word_;
    SignalVariant variant_;
};

}  // namespace nfx::console
