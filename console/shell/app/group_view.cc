#include "console/shell/app/group_view.h"

#include <memory>
#include <optional>
#include <string>

#include "console/editors/core/groups/group_catalog.h"
#include "console/editors/core/groups/network_browser.h"
#include "console/editors/ui/content_security_page.h"
#include "console/editors/ui/editor_dialogs.h"
#include "console/editors/ui/preferences.h"
#include "console/editors/ui/security_view.h"
#include "console/editors/ui/subject_views.h"
#include "console/editors/ui/system_config_page.h"
#include "console/editors/ui/traffic_pages.h"
#include "console/editors/ui/trust_list_dlg.h"
#include "console/editors/ui/user_properties.h"
#include "console/shell/app/report_windows.h"
#include "console/shell/core/service_link.h"
#include "platform/base/case_fold.h"
#include "storage/records/adapter_store.h"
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
    std::optional<std::string> OpenOrNameFile(QWidget* parent, const QString& filter) override {
        return dialogs_.OpenOrNameFile(parent, filter);
    }
    std::optional<std::string> ChooseFolder(QWidget* parent, const QString& title) override {
        return dialogs_.ChooseFolder(parent, title);
    }

private:
    ConsoleUi& ui_;
    editors::QtFileChooser dialogs_;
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

// The frame's adapter list and groups as the System Configuration page edits them.
class FrameSystemConfigHost final : public FrameSignal<editors::SystemConfigHost> {
public:
    using FrameSignal::FrameSignal;
    storage::AdapterGroup* Group(std::uint32_t id) override { return &frame_.Group(id); }
    std::vector<storage::AdapterRecord> Adapters() override { return frame_.Adapters(); }
    std::uint32_t AdapterListChangeCount() override { return frame_.AdapterListChangeCount(); }
    bool SaveAdapters(const std::vector<storage::AdapterRecord>& records) override {
        storage::AdapterTable table;
        (void)table.SetAdapters(records);
        return table.Save();
    }
    bool IsServiceActive() override { return ServiceLink::IsServiceActive(); }
    bool IsServiceEnforcing() override { return frame_.IsServiceEnforcing(); }
};

struct PreferencesSupport {
    explicit PreferencesSupport(ConsoleFrame& frame)
        : prompter(frame.ui()), host(frame), system_host(frame) {}
    ConsoleEditorPrompter prompter;
    FrameOptimizationHost host;
    FrameSystemConfigHost system_host;
};

class ConsolePreferences final : private PreferencesSupport, public editors::CPreferences {
public:
    ConsolePreferences(ConsoleFrame& frame, QWidget* parent)
        : PreferencesSupport(frame),
          editors::CPreferences(
              prompter, host, [] { return ServiceLink::IsServiceActive(); },
              new editors::CSystemConfig(prompter, system_host, ChooseAlertOptions(this), {}),
              parent) {}

private:
    static editors::CSystemConfig::ChooseAlertOptions ChooseAlertOptions(QWidget* parent) {
        return [parent](std::uint32_t mask) -> std::optional<std::uint32_t> {
            CAlertReportOptionsDlg dialog(mask, parent);
            if (dialog.exec() != QDialog::Accepted) return std::nullopt;
            return dialog.mask();
        };
    }
};

// The names of the configuration's groups of that type; none when the group file cannot be read.
std::vector<std::string> CatalogNames(std::uint32_t type) {
    std::vector<std::string> names;
    std::unique_ptr<editors::CGroupCatalog> catalog;
    if (editors::CGroupCatalog::Open("ichgroup.dfl", catalog) != 0) return names;
    for (const editors::GroupEntry& entry : catalog->ListGroups(type)) {
        names.push_back(entry.name);
    }
    return names;
}

// The rules of the traffic-rule table's Internet or LAN list (rate mode) or of the Internet
// adapter group (firewall mode), with the list's column state in the user's profile.
class ConsoleRuleStore final : public editors::TrafficRuleStore {
public:
    ConsoleRuleStore(ConsoleFrame& frame, bool firewall_mode, bool internet_side)
        : frame_(frame),
          firewall_mode_(firewall_mode),
          side_(internet_side ? 0 : 1),
          profile_(&frame.profile()) {
        if (!firewall_mode_) table_ = storage::GetTrafficRuleTable();
    }
    std::optional<std::vector<storage::TrafficRule>> Load() override {
        if (firewall_mode_) return frame_.Group(1).traffic_rules;
        return table_->lists[side_];
    }
    bool Store(const std::vector<storage::TrafficRule>& rules) override {
        if (firewall_mode_) {
            frame_.Group(1).traffic_rules = rules;
            return frame_.Group(1).Save();
        }
        table_->lists[side_] = rules;
        return table_->Save() == 0;
    }
    // The profile outlives the frame; the page keeps its columns while the frame's windows are
    // being destroyed, when the frame itself can no longer be asked.
    Profile* ColumnProfile() override { return profile_; }
    std::string ColumnSection() const override {
        if (firewall_mode_) return "Firewall";
        return side_ == 0 ? "Internet Rules" : "LAN Rules";
    }
    std::vector<std::string> Names(std::uint32_t type) override { return CatalogNames(type); }

private:
    ConsoleFrame& frame_;
    bool firewall_mode_;
    std::size_t side_;  // the table's list: 0 Internet, 1 LAN
    Profile* profile_;
    std::shared_ptr<storage::TrafficRuleTable> table_;
};

struct RulePageSupport {
    RulePageSupport(ConsoleFrame& frame, bool firewall_mode, bool internet_side)
        : prompter(frame.ui()), poster(frame), store(frame, firewall_mode, internet_side) {}
    ConsoleEditorPrompter prompter;
    FramePoster poster;
    ConsoleRuleStore store;
};

class ConsoleRulePage final : private RulePageSupport, public editors::CSecAdvPage {
public:
    ConsoleRulePage(ConsoleFrame& frame, bool firewall_mode, bool internet_side, QWidget* parent)
        : RulePageSupport(frame, firewall_mode, internet_side),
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
                            new editors::CSecOptContentPage(prompter, poster, &frame.Group(1),
                                                            &frame.Group(2), CatalogNames),
                            CreateTrafficRulePage(frame, true, nullptr), parent) {}
};

// The frame's subjects as the Local Users and LAN Computers pages change them.
class FrameSubjectHost final : public FrameSignal<editors::SubjectViewHost> {
public:
    using FrameSignal::FrameSignal;
    bool AddLocalUserView(const std::string& name, std::uint32_t& id) override {
        return Add(editors::ComputerGroupDraft{name, editors::kLocalUserKind, {}, {}}, id);
    }
    bool AddUserView(const editors::ComputerGroupDraft& draft, std::uint32_t& id) override {
        return Add(draft, id);
    }
    void RemoveUserView(std::uint32_t id) override { frame_.RemoveSubjectView(id); }
    bool UpdateLocalUserView(std::uint32_t id, const std::string& name) override {
        storage::UserRecord record;
        if (record.Load(id) != 0 || record.id != id) return false;
        record.name = name;
        return Store(record);
    }
    bool UpdateUserView(std::uint32_t id, const editors::ComputerGroupDraft& draft) override {
        storage::UserRecord record;
        if (record.Load(id) != 0 || record.id != id) return false;
        record.name = draft.name;
        record.kind = draft.kind;
        record.first_group_address = draft.addresses.first;
        record.last_group_address =
            draft.addresses.last == 0 ? draft.addresses.first : draft.addresses.last;
        record.subnet_address = draft.addresses.subnet;
        record.subnet_mask = draft.addresses.mask;
        storage::AddressEntry entry = draft.addresses;
        if (draft.kind == 8) entry.first = entry.last = 0;
        record.address_entries = {entry};
        record.computer_entries = draft.computers;
        return Store(record);
    }
    std::string GetActiveUserName() override { return frame_.ActiveUserName(); }
    bool IsUserNameInUse(std::string_view name) override {
        std::vector<std::uint32_t> ids;
        (void)storage::ListUserRecords(ids);
        for (const std::uint32_t id : ids) {
            storage::UserRecord record;
            if (storage::GetUserRecord(id, record) == 0 &&
                platform::EqualsNoCase(record.name, name)) {
                return true;
            }
        }
        return false;
    }
    storage::AdapterGroup* Group(std::uint32_t id) override { return &frame_.Group(id); }

private:
    bool Add(const editors::ComputerGroupDraft& draft, std::uint32_t& id) {
        storage::UserRecord record;
        if (!editors::CreateSubjectRecord(draft.name, draft.kind, draft.addresses, draft.computers,
                                          record)) {
            return false;
        }
        // The stored group now lists the subject; the frame's copy must too, or its next save
        // would drop it.
        std::vector<std::uint32_t>& users =
            frame_.Group(editors::AdapterGroupOfKind(draft.kind)).group_users;
        users.push_back(record.id);
        (void)frame_.AddSubjectView(record, true);
        id = record.id;
        return true;
    }
    bool Store(const storage::UserRecord& record) {
        storage::UserRecord stored = record;
        if (stored.Save() != 0) return false;
        frame_.UpdateSubjectView(stored);
        return true;
    }
};

struct SubjectViewSupport {
    explicit SubjectViewSupport(ConsoleFrame& frame)
        : prompter(frame.ui()), chooser(frame.ui()), context{prompter, chooser}, host(frame) {}
    ConsoleEditorPrompter prompter;
    ConsoleFileChooser chooser;
    editors::EditorContext context;
    FrameSubjectHost host;
};

class ConsoleUserManager final : private SubjectViewSupport, public editors::CUserManager {
public:
    ConsoleUserManager(ConsoleFrame& frame, QWidget* parent)
        : SubjectViewSupport(frame),
          editors::CUserManager(new editors::CLocalUsers(prompter, host), parent) {}
};

class ConsoleLanComputers final : private SubjectViewSupport, public editors::CICSSoftware {
public:
    ConsoleLanComputers(ConsoleFrame& frame, QWidget* parent)
        : SubjectViewSupport(frame),
          editors::CICSSoftware(
              new editors::CLanComputers(prompter, host,
                                         [this](const auto* initial) { return AskGroup(initial); }),
              parent) {}

private:
    // "Find": the MAC address of a computer of that name in the kernel's neighbour table.
    static std::optional<std::array<std::uint8_t, 6>> FindInNeighbourhood(const std::string& name) {
        for (const editors::BrowsedComputer& computer : editors::BrowseNeighbourhood()) {
            if (platform::EqualsNoCase(computer.name, name)) return computer.mac;
        }
        return std::nullopt;
    }

    std::optional<editors::ComputerGroupDraft> AskGroup(
        const editors::ComputerGroupDraft* initial) {
        const std::string own_name = initial != nullptr ? initial->name : std::string();
        editors::CAddComputerGroupDlg dialog(
            context,
            [this, own_name](const std::string& name) {
                return !platform::EqualsNoCase(name, own_name) && host.IsUserNameInUse(name);
            },
            FindInNeighbourhood, this);
        dialog.run_browse = [&dialog] {
            editors::CBrowseNetwork browse(nullptr, &dialog);
            if (browse.exec() != QDialog::Accepted) return std::vector<storage::ComputerEntry>();
            return browse.result();
        };
        if (initial != nullptr) {
            dialog.LoadGroup(initial->name, initial->kind, initial->addresses.first,
                             initial->addresses.last, initial->addresses.subnet,
                             initial->addresses.mask, initial->computers);
        }
        if (dialog.exec() != QDialog::Accepted) return std::nullopt;
        const editors::ComputerGroupEditor& editor = dialog.editor();
        editors::ComputerGroupDraft draft;
        draft.name = editor.name();
        draft.kind = editor.kind();
        draft.addresses = {editor.start(), editor.end(), editor.network(), editor.mask()};
        draft.computers = editor.computers();
        return draft;
    }
};

}  // namespace

QWidget* CreateUserManagerView(ConsoleFrame& frame, QWidget* parent) {
    return new ConsoleUserManager(frame, parent);
}

QWidget* CreateLanComputersView(ConsoleFrame& frame, QWidget* parent) {
    return new ConsoleLanComputers(frame, parent);
}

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

QWidget* CreateTrafficRulePage(ConsoleFrame& frame, bool firewall_mode, QWidget* parent,
                               bool internet_side) {
    return new ConsoleRulePage(frame, firewall_mode, internet_side, parent);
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
