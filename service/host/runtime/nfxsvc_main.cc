// nfxsvc: the service program. Without a command it runs the service; with -v, -i, -u or -x it
// carries out that command and shows its message on standard output.
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "common/crash_report.h"
#include "service/engine/engine.h"
#include "service/host/core/command_line.h"
#include "service/host/runtime/service_entry.h"

namespace {

class StdoutSink final : public nfx::host::MessageSink {
public:
    void Show(std::string_view text) override {
        std::printf("%.*s\n", static_cast<int>(text.size()), text.data());
        std::fflush(stdout);
    }
};

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string_view> args(argv + 1, argv + argc);
    const auto slots = nfx::host::ArgumentSlots(args);
    if (!slots) {
        // Nothing is run on a cut argument: an installation must not go to a shortened folder.
        std::fprintf(stderr,
                     "nfxsvc: an argument is longer than %zu characters; nothing was done\n",
                     nfx::host::kMaxArgumentLength);
        return 2;
    }
    nfx::common::CrashReportOptions crash;
    crash.background = nfx::host::ParseCommandLine(*slots).kind == nfx::host::CommandKind::kRun;
    (void)nfx::common::InstallCrashReport(crash);
    StdoutSink sink;
    const int code = nfx::host::RunService(*slots, sink);
    // Engine tasks that did not stop still use the process's objects: end without destroying them.
    if (nfx::engine::TasksLeftRunning()) {
        std::fflush(nullptr);
        std::_Exit(code);
    }
    return code;
}
