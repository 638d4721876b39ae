#pragma once
// CSecOptContentPage, the "Content Security" page of the security view: the six content options
// of the Internet adapter group, each a check box with a drop-down list of groups, applied to
// both adapter groups. The logic is in content_security.h.
//
// Threads: the window thread only.

#include <QWidget>
#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "console/editors/core/command_poster.h"
#include "console/editors/core/editor_prompter.h"
#include "console/editors/core/security/content_security.h"

class QCheckBox;
class QComboBox;
class QPushButton;

namespace nfx::editors {

class CSecOptContentPage : public QWidget {
    Q_OBJECT
public:
    // The names of the catalogue's groups of one type.
    using GroupNames = std::function<std::vector<std::string>(std::uint32_t type)>;
    // internet: the Internet adapter group (nullptr: the page stays empty); lan: the LAN group,
    // nullptr when the console holds none.
    CSecOptContentPage(EditorPrompter& prompter, CommandPoster& poster,
                       storage::AdapterGroup* internet, storage::AdapterGroup* lan,
                       GroupNames names, QWidget* parent = nullptr);

    // Refills the lists when the groups changed since the last fill.
    void OnSetActive();

public slots:
    void OnApply();

private:
    void Fill();
    [[nodiscard]] ContentSecurityValues Read() const;
    void UpdateApply();

    EditorPrompter& prompter_;
    CommandPoster& poster_;
    storage::AdapterGroup* internet_;
    storage::AdapterGroup* lan_;
    GroupNames names_;
    std::uint32_t seen_counter_ = 0;
    std::array<QCheckBox*, kContentOptionCount> checks_{};
    std::array<QComboBox*, kContentOptionCount> lists_{};
    QPushButton* apply_ = nullptr;
};

}  // namespace nfx::editors
