#pragma once
// The entry of nfxsvc: carries out one command of the command line (-v, -i, -u, -x) or runs the
// service (under service control on the NT family profiles, directly on Windows 9x).

#include <string>
#include <string_view>
#include <vector>

namespace nfx::host {

// Where the command messages go (the message boxes of the product, caption "NFXSVC").
class MessageSink {
public:
    virtual ~MessageSink() = default;
    virtual void Show(std::string_view text) = 0;
};

class PolicyService;

// Carries out the command of the argument slots. 0 when there is none (run the service), 1 when a
// command was handled or the first argument is no command. Messages go to sink unless "-q" was
// given (the "-v" message always does).
int ExecuteCommandLine(PolicyService& service, const std::vector<std::string>& args,
                       MessageSink& sink);

// The whole run of the program for the argument slots; returns the exit code.
int RunService(const std::vector<std::string>& args, MessageSink& sink);

// Number of running processes whose program name is "nfxsvc" (without regard to case) on this
// machine, that is, on the state root in force.
[[nodiscard]] int CountServiceProcesses();

}  // namespace nfx::host
