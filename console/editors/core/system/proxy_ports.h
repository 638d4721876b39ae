#pragma once
// The "Configure Proxy Ports" dialog without a window: the listed port ranges of the LAN proxy
// server in stored order, ">>" and "<<", and the table stored by "Save".
//
// Threads: the window thread only.

#include <cstdint>
#include <set>
#include <string_view>
#include <vector>

#include "console/editors/core/editor_prompter.h"
#include "console/editors/core/system/size_classes.h"

namespace nfx::editors {

class ProxyPortList {
public:
    // Lists the stored table's ranges (its defaults when it is empty or missing). false when the
    // group file could not be opened (the defaults are listed then).
    bool Load();
    // The ranges of a table as stored (first port in the low 16 bits).
    void SetPacked(const std::vector<std::uint32_t>& packed);

    // ">>": the fields' range; a refusal is shown with the caption "Port Error" and changes
    // nothing. true when the range was appended (a listed one is ignored without a message).
    bool Add(std::string_view from, std::string_view to, EditorPrompter& prompter);
    // "<<": removes the rows at these indexes (last first).
    void Remove(std::vector<std::size_t> rows);

    // "Save": stores the rows in list order as the table. false (shown as "The changes could not
    // be saved.") when the table could not be stored.
    bool Save(EditorPrompter& prompter) const;

    [[nodiscard]] const std::vector<PortRange>& rows() const { return rows_; }
    [[nodiscard]] std::vector<std::uint32_t> Packed() const;

private:
    std::vector<PortRange> rows_;
    std::set<PortRange> listed_;
};

}  // namespace nfx::editors
