#include "console/shell/core/service_link.h"

#include <cstdio>

#include "common/object_names.h"
#include "common/shared_memory.h"
#include "common/trace_log.h"

namespace nfx::console {

using common::kTraceError;
using common::TraceLog;

struct SharedBlockFrame::Mapping {
    common::SharedMemoryView view;
    engine::SharedBlockView block;
};

SharedBlockFrame::SharedBlockFrame() = default;
SharedBlockFrame::~SharedBlockFrame() = default;

bool SharedBlockFrame::Map() {
    if (mapped()) return true;
    auto mapping = std::make_unique<Mapping>();
    mapping->view.Open(common::GlobalObjectName(engine::kServiceSharedBlockName),
                       engine::kServiceSharedBlockSize);
    if (mapping->view.view() == nullptr) return false;
    mapping->block = engine::SharedBlockView(std::span<std::byte>(
        static_cast<std::byte*>(mapping->view.view()), engine::kServiceSharedBlockSize));
    mapping_ = std::move(mapping);
    return true;
}

void SharedBlockFrame::Unmap() { mapping_.reset(); }

bool SharedBlockFrame::mapped() const { return mapping_ != nullptr && mapping_->block.valid(); }

std::uint8_t SharedBlockFrame::ServiceMode() const {
    return mapped() ? mapping_->block.U8(engine::block::kServiceMode) : 0;
}

engine::SharedBlockView SharedBlockFrame::view() const {
    return mapped() ? mapping_->block : engine::SharedBlockView();
}

void SharedBlockFrame::SetServiceMode(std::uint8_t mode) {
    if (mapped()) mapping_->block.SetU8(engine::block::kServiceMode, mode);
}

engine::PosterLimits SignalLimits() {
    return engine::PosterLimits{.semaphore_ms = 10'000,
                                .round_ms = 1000,
                                .pending_rounds = 10,
                                .answer_rounds = 61,
                                .in_process = false};
}

ServiceLink::ServiceLink(ServiceFrame& frame, Prompter& prompter,
                         std::optional<std::uint32_t> check_word, SignalVariant variant)
    : frame_(frame), prompter_(prompter), check_word_(check_word), variant_(variant) {}

bool ServiceLink::IsServiceActive() { return engine::ServiceRunning(); }

bool ServiceLink::IsAllowAllState() const {
    return !frame_.HasLiveBlock() || frame_.ServiceMode() == engine::kModeAllowAll;
}

bool ServiceLink::IsBlockAllState() const {
    return !frame_.HasLiveBlock() || frame_.ServiceMode() == engine::kModeBlockAll;
}

std::uint32_t ServiceLink::Signal(std::uint32_t group, std::uint32_t parameter,
                                  std::uint32_t instance, std::uint32_t code, std::uint32_t mode) {
    WaitCursor wait_cursor(prompter_);

    const bool notifier = variant_ == SignalVariant::kNotifier;
    if (!frame_.HasLiveBlock()) {
        TraceLog(kTraceError,
                 notifier ? "Signal: Unable to get share" : "Signal: Unable to get file share");
        return 1;
    }
    if (!IsServiceActive()) {
        TraceLog(kTraceError, "Signal: Service is not active");
        if (mode == kSignalBoxes) ShowStopped();
        return 1;
    }
    if (!notifier && IsAllowAllState() && code != engine::kCmdEnableAdapter) {
        TraceLog(kTraceError, "Signal: Service is in Allow All state");
        return 1;
    }
    if (!notifier && IsBlockAllState() && code != engine::kCmdResumeFiltering) {
        TraceLog(kTraceError, "Signal: Service is in Block All state");
        return 1;
    }

    // A poster per command: one kept open would keep the service's configure event alive after
    // the service stopped, and the console would go on taking the service for running.
    engine::CommandPoster poster(SignalLimits(), check_word_);
    const engine::PostOutcome outcome = poster.Post(engine::CommandArgs{
        .adapter_group = group, .instance = instance, .parameter = parameter, .code = code});
    if (outcome.status == engine::kResultConfigEvent) {
        if (mode == kSignalBoxes) ShowStopped();
        return 1;
    }
    std::uint32_t result = 0;
    if (outcome.status == engine::kResultSuccess) {
        result = outcome.result;
    } else {
        TraceLog(kTraceError, "Signal: Failed to get response from Service [0x%08x]",
                 outcome.status);
        result = 1;
    }
    if (result != 0) {
        char text[96];
        if (notifier) {
            std::snprintf(text, sizeof text, "Unable to apply changes to Service [Code - %d]",
                          static_cast<int>(result));
        } else {
            std::snprintf(text, sizeof text, "Unable to apply changes to system [Error - 0x%08x]",
                          result);
        }
        if (mode == kSignalBoxes) prompter_.ShowMessage(text, "", BoxIcon::kInformation);
    }
    return result;
}

void ServiceLink::ShowStopped() {
    if (variant_ == SignalVariant::kNotifier) {
        prompter_.ShowMessage(
            "Service is not active.\nThe changes will be applied when Service is started.", "",
            BoxIcon::kInformation);
        return;
    }
    prompter_.ShowMessage(
        "The service is currently stopped.\nThe changes will be applied when the service is "
        "started.",
        "", BoxIcon::kInformation);
}

std::uint32_t ServiceLink::AllowAll() {
    const std::uint32_t result =
        Signal(0, 0, engine::kAllInstances, engine::kCmdDisableAdapter, kSignalBoxes);
    if (result == 0) frame_.SetServiceMode(engine::kModeAllowAll);
    return result;
}

std::uint32_t ServiceLink::BlockAll() {
    const std::uint32_t result =
        Signal(0, 0, engine::kAllInstances, engine::kCmdSuspendFiltering, kSignalBoxes);
    if (result == 0) frame_.SetServiceMode(engine::kModeBlockAll);
    return result;
}

std::uint32_t ServiceLink::Enforce() {
    std::uint32_t code = 0;
    const std::uint8_t mode = frame_.ServiceMode();
    if (mode == engine::kModeAllowAll) {
        code = engine::kCmdEnableAdapter;
    } else if (mode == engine::kModeBlockAll) {
        code = engine::kCmdResumeFiltering;
    } else {
        return 0;
    }
    const std::uint32_t result = Signal(0, 0, engine::kAllInstances, code, kSignalBoxes);
    if (result == 0) frame_.SetServiceMode(engine::kModeEnforce);
    return result;
}

}  // namespace nfx::console
