#include "console/shell/app/group_view.h"

#include <QLabel>
#include <memory>
#include <optional>
#include <string>

#include "console/editors/core/group_catalog.h"
#include "console/editors/ui/editor_dialogs.h"
#include "console/editors/ui/preferences.h"
#include "console/editors/ui/security_view.h"
#include "console/editors/ui/traffic_pages.h"
#include "console/editors/ui/trust_list_dlg.h"
#include "console/editors/ui/user_properties.h"
#include "console/shell/core/service_link.h"
#include "storage/records/rule_streams.h"

namespace nfx::console {

namespace {

class ConsoleEditorPrompter final : public editors::EditorPrompter {
public:
    explicit ConsoleEditorPrompter(ConsoleUi& ui) : ui_(ui) {}
    void ShowMessage(std::string_view text, std::string_view caption, BoxIcon icon) override {
        ui_.ShowMessage(text, caption, icon);
    }
    // OK/Cancel questions answer true for OK; Yes/No questions default to No.
    bool Confirm(std::string_view text, std::string_view caption, BoxIcon icon,
                 editors::QuestionButtons buttons) override {
        return ui_.Ask(text, caption, icon, buttons == editors::QuestionButtons::kYesNo);
    }
    void BeginWaitCursor() override { ui_.BeginWaitCursor(); }
    void EndWaitCursor() override { ui_.EndWaitCursor(); }

private:
    ConsoleUi& ui_;
};

class ConsoleFileChooser final : public editors::FileChooser {
public:
    explicit ConsoleFileChooser(ConsoleUi& ui) : ui_(ui) {}
    std::optional<std::string> OpenFile(QWidget*, const QString& filter) override {
        std::string path = ui_.OpenFileName(filter.toStdString());
        if (path.empty()) return std::nullopt;
        return path;
    }
    std::optional<std::string> ChooseFolder(QWidget* parent, const QString& title) override {
        return folders_.ChooseFolder(parent, title);
    }

private:
    ConsoleUi& ui_;
    editors::QtFileChooser folders_;
};

// What the editors need, built before the view and destroyed after it (a base class declared
// before the view's).
struct EditorSupport {
    explicit EditorSupport(ConsoleFrame& frame)
        : prompter(frame.ui()), chooser(frame.ui()), context{prompter, chooser} {
        context.profile = &frame.profile();
    }
    ConsoleEditorPrompter prompter;
    ConsoleFileChooser chooser;
    editors::EditorContext context;
};

class ConsoleGroupView final : private EditorSupport, public editors::CFilterGroupView {
public:
    ConsoleGroupView(ConsoleFrame& frame, QWidget* parent)
        : EditorSupport(frame), editors::CFilterGroupView(context, parent) {}
};

class ConsoleImportExportDlg final : private EditorSupport, public editors::CImportExportGroupsDlg {
public:
    ConsoleImportExportDlg(ConsoleFrame& frame, QWidget* parent)
        : EditorSupport(frame), editors::CImportExportGroupsDlg(context, parent) {}
};

// The frame's service link, and its shared block, under the editors' interfaces.
template <typename Base>
class FrameSignal : public Base {
public:
    explicit FrameSignal(ConsoleFrame& frame) : frame_(frame) {}
    std::uint32_t Signal(std::uint32_t group, std::uint32_t parameter, std::uint32_t instance,
                         std::uint32_t code, std::uint32_t mode) override {
        return frame_.Signal(group, parameter, instance, code, mode);
    }

protected:
    ConsoleFrame& frame_;
};

template <typename Base>
class FrameBlock : public FrameSignal<Base> {
public:
    using FrameSignal<Base>::FrameSignal;
    std::span<std::uint8_t> Block() override {
        const std::span<std::byte> bytes = this->frame_.Block().bytes();
        return {reinterpret_cast<std::uint8_t*>(bytes.data()), bytes.size()};
    }
};

using FramePoster = FrameSignal<editors::CommandPoster>;
using FrameBlockHost = FrameBlock<editors::ServiceBlockHost>;

class FrameOptimizationHost final : public FrameBlock<editors::OptimizationHost> {
public:
    using FrameBlock::FrameBlock;
    storage::AdapterGroup* Group(std::uint32_t id) override { return &frame_.Group(id); }
};

struct UserViewSupport {
    explicit UserViewSupport(ConsoleFrame& frame) : prompter(frame.ui()), poster(frame) {}
    ConsoleEditorPrompter prompter;
    FramePoster poster;
};

class ConsoleUserView final : private UserViewSupport, public editors::CUserProperties {
public:
    ConsoleUserView(ConsoleFrame& frame, QWidget* parent)
        : UserViewSupport(frame),
          editors::CUserProperties(prompter, poster, "ichgroup.dfl", parent) {}
};

struct PreferencesSupport {
    explicit PreferencesSupport(ConsoleFrame& frame) : prompter(frame.ui()), host(frame) {}
    ConsoleEditorPrompter prompter;
    FrameOptimizationHost host;
};

class ConsolePreferences final : private PreferencesSupport, public editors::CPreferences {
public:
    ConsolePreferences(ConsoleFrame& frame, QWidget* parent)
        : PreferencesSupport(frame),
          editors::CPreferences(
              prompter, host, [] { return ServiceLink::IsServiceActive(); }, parent) {}
};

// The rules of the traffic-rule table's Internet list (rate mode) or of the Internet adapter
// group (firewall mode).
class ConsoleRuleStore final : public editors::TrafficRuleStore {
public:
    ConsoleRuleStore(ConsoleFrame& frame, bool firewall_mode)
        : frame_(frame), firewall_mode_(firewall_mode) {
        if (!firewall_mode_) table_ = storage::GetTrafficRuleTable();
    }
    std::optional<std::vector<storage::TrafficRule>> Load() override {
        if (firewall_mode_) return frame_.Group(1).traffic_rules;
        return table_->lists[0];
    }
    bool Store(const std::vector<storage::TrafficRule>& rules) override {
        if (firewall_mode_) {
            frame_.Group(1).traffic_rules = rules;
            return frame_.Group(1).Save();
        }
        table_->lists[0] = rules;
        return table_->Save() == 0;
    }
    std::vector<std::string> Names(std::uint32_t type) override {
        std::vector<std::string> names;
        std::unique_ptr<editors::CGroupCatalog> catalog;
        if (editors::CGroupCatalog::Open("ichgroup.dfl", catalog) != 0) return names;
        for (const editors::GroupEntry& entry : catalog->ListGroups(type)) {
            names.push_back(entry.name);
        }
        return names;
    }

private:
    ConsoleFrame& frame_;
    bool firewall_mode_;
    std::shared_ptr<storage::TrafficRuleTable> table_;
};

struct RulePageSupport {
    RulePageSupport(ConsoleFrame& frame, bool firewall_mode)
        : prompter(frame.ui()), poster(frame), store(frame, firewall_mode) {}
    ConsoleEditorPrompter prompter;
    FramePoster poster;
    ConsoleRuleStore store;
};

class ConsoleRulePage final : private RulePageSupport, public editors::CSecAdvPage {
public:
    ConsoleRulePage(ConsoleFrame& frame, bool firewall_mode, QWidget* parent)
        : RulePageSupport(frame, firewall_mode),
          editors::CSecAdvPage(firewall_mode, prompter, poster, store, parent) {}
};

struct TrustListSupport {
    explicit TrustListSupport(ConsoleFrame& frame)
        : prompter(frame.ui()), chooser(frame.ui()), host(frame) {}
    ConsoleEditorPrompter prompter;
    ConsoleFileChooser chooser;
    FrameBlockHost host;
};

class ConsoleTrustListDlg final : private TrustListSupport, public editors::CTrustListDlg {
public:
    ConsoleTrustListDlg(ConsoleFrame& frame, QWidget* parent)
        : TrustListSupport(frame), editors::CTrustListDlg(prompter, host, chooser, parent) {}
};

struct SecuritySupport {
    explicit SecuritySupport(ConsoleFrame& frame) : prompter(frame.ui()), poster(frame) {}
    ConsoleEditorPrompter prompter;
    FramePoster poster;
};

class ConsoleSecurityView final : private SecuritySupport, public editors::CSecView {
public:
    ConsoleSecurityView(ConsoleFrame& frame, QWidget* parent)
        : SecuritySupport(frame),
          editors::CSecView(new editors::CSecOptPage(prompter, poster, &frame.Group(1),
                                                     [this, &frame] {
                                                         std::unique_ptr<QDialog> dialog(
                                                             CreateTrustListDialog(frame, this));
                                                         dialog->exec();
                                                     }),
                            ContentPlaceholder(), CreateTrafficRulePage(frame, true, nullptr),
                            parent) {}

private:
    static QWidget* ContentPlaceholder() {
        auto* page = new QLabel("The content security options are not edited here yet.");
        page->setObjectName("CSecOptContentPage");
        page->setAlignment(Qt::AlignTop | Qt::AlignLeft);
        return page;
    }
};

}  // namespace

QDialog* CreateTrustListDialog(ConsoleFrame& frame, QWidget* parent) {
    return new ConsoleTrustListDlg(frame, parent);
}

QDialog* CreateImportExportDialog(ConsoleFrame& frame, QWidget* parent) {
    return new ConsoleImportExportDlg(frame, parent);
}

void FollowGroupChanges(QDialog* dialog, QWidget* group_view) {
    auto* transfer = qobject_cast<editors::CImportExportGroupsDlg*>(dialog);
    auto* view = qobject_cast<editors::CFilterGroupView*>(group_view);
    if (transfer == nullptr || view == nullptr || view->page() == nullptr) return;
    QObject::connect(transfer, &editors::CImportExportGroupsDlg::groupsAdded, view->page(),
                     &editors::CGroupMgr::OnGroupsAdded);
    QObject::connect(transfer, &editors::CImportExportGroupsDlg::groupsRemoved, view->page(),
                     &editors::CGroupMgr::OnGroupsRemoved);
}

QWidget* CreateSecurityView(ConsoleFrame& frame, QWidget* parent) {
    return new ConsoleSecurityView(frame, parent);
}

QWidget* CreateTrafficRulePage(ConsoleFrame& frame, bool firewall_mode, QWidget* parent) {
    return new ConsoleRulePage(frame, firewall_mode, parent);
}

QWidget* CreatePreferencesView(ConsoleFrame& frame, QWidget* parent) {
    return new ConsolePreferences(frame, parent);
}

QWidget* CreateUserView(ConsoleFrame& frame, QWidget* parent) {
    return new ConsoleUserView(frame, parent);
}

QWidget* CreateGroupView(ConsoleFrame& frame, QWidget* parent) {
    return new ConsoleGroupView(frame, parent);
}

}  // namespace nfx::console
