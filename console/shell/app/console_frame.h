#pragma once
// What the console's report windows and monitor views take from the main frame, and the user
// interface services (message boxes, questions, file choosers, opening links and starting
// programs) that the Qt front provides and tests answer.
//
// Threads: the window thread only.

#include <QSize>
#include <cstdint>
#include <string>
#include <vector>

#include "console/shell/core/interfaces.h"
#include "console/shell/core/profile.h"
#include "protocol/reports/keyed_crc.h"
#include "protocol/service/shared_block.h"
#include "storage/records/adapter_group.h"
#include "storage/records/fixed_records.h"
#include "storage/records/user_record.h"

namespace nfx::console {

class ConsoleUi : public Prompter {
public:
    // A yes/no question; true for yes.
    [[nodiscard]] virtual bool Ask(std::string_view text, std::string_view caption, BoxIcon icon,
                                   bool default_no) = 0;
    // A file to save to (prompting before overwriting) or to open; empty when cancelled.
    [[nodiscard]] virtual std::string SaveFileName(std::string_view filter) = 0;
    [[nodiscard]] virtual std::string OpenFileName(std::string_view filter) = 0;
    // Opens a web address or an existing local file (LinkIsOpenable); false when refused.
    [[nodiscard]] virtual bool OpenLink(std::string_view link) = 0;
    // Starts argv[0] (a full path) with the arguments, never through a shell, without waiting;
    // false when it could not be started.
    [[nodiscard]] virtual bool StartProgram(const std::vector<std::string>& argv) = 0;
};

class ConsoleFrame {
public:
    virtual ~ConsoleFrame() = default;
    // The mapped shared block (invalid when the service's block is not mapped).
    [[nodiscard]] virtual engine::SharedBlockView Block() = 0;
    [[nodiscard]] virtual const std::vector<storage::AdapterRecord>& Adapters() const = 0;
    // The fixed adapter groups 1 and 2 (the frame owns them).
    [[nodiscard]] virtual storage::AdapterGroup& Group(std::uint32_t id) = 0;
    [[nodiscard]] virtual std::uint32_t Signal(std::uint32_t group, std::uint32_t parameter,
                                               std::uint32_t instance, std::uint32_t code,
                                               std::uint32_t mode) = 0;
    // True while the service runs and enforces its policy (not stopped).
    [[nodiscard]] virtual bool IsServiceEnforcing() = 0;
    [[nodiscard]] virtual Profile& profile() = 0;
    [[nodiscard]] virtual ConsoleUi& ui() = 0;
    // The main window's size, for the reports' default sizes.
    [[nodiscard]] virtual QSize MainSize() const = 0;
    // The folder of the service's stores (ends with '/').
    [[nodiscard]] virtual std::string StoreFolder() const = 0;
    [[nodiscard]] virtual host::CrcKeys LineKeys() const = 0;
    // The program that shows traffic transcripts (full path, or a name found on PATH).
    [[nodiscard]] virtual std::string TranscriptViewer() const = 0;
    // The counter of group changes (GroupChangeCounter).
    [[nodiscard]] virtual std::uint32_t GroupChangeCounter() const { return 0; }
    // A count that grows whenever the adapter list is read again.
    [[nodiscard]] virtual std::uint32_t AdapterListChangeCount() const { return 0; }
    // The subjects' tree items and property views (the defaults make none): adds those of a
    // subject just created and stored (false when none was made; its view starts modified, so
    // that its first Apply posts the full user command), removes them, shows a stored subject's
    // new name and record in them.
    virtual bool AddSubjectView(const storage::UserRecord& /*subject*/, bool /*select*/) {
        return false;
    }
    virtual void RemoveSubjectView(std::uint32_t /*subject_id*/) {}
    virtual void UpdateSubjectView(const storage::UserRecord& /*subject*/) {}
    // The name of the user the service reports as active; empty when none.
    [[nodiscard]] virtual std::string ActiveUserName() const { return {}; }
};

}  // namespace nfx::console
