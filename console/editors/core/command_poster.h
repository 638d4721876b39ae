#pragma once
// The road of the editors' commands to the service: the console's service link (Signal) seen from
// the editors. The console's main frame provides it; tests record the commands.
//
// Threads: the window thread only (a post blocks it until the service answers or gives up).

#include <cstdint>
#include <span>

namespace nfx::editors {

inline constexpr std::uint32_t kEveryInstance = 0xFFFFFFFF;
inline constexpr std::uint32_t kPostWithBoxes = 1;
inline constexpr std::uint32_t kPostSilent = 2;

class CommandPoster {
public:
    virtual ~CommandPoster() = default;
    // Posts one command and waits for its result: 0 on success; any other value is a failure,
    // also a post given up without reaching the service.
    [[nodiscard]] virtual std::uint32_t Signal(std::uint32_t group, std::uint32_t parameter,
                                               std::uint32_t instance, std::uint32_t code,
                                               std::uint32_t mode) = 0;
};

// A poster that also reaches the service's shared block.
class ServiceBlockHost : public CommandPoster {
public:
    // The service's shared block as mapped; empty when it is not.
    [[nodiscard]] virtual std::span<std::uint8_t> Block() = 0;
};

}  // namespace nfx::editors
