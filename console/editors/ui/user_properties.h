#pragma once
// CUserProperties: a subject's policy as a sheet of seven pages with "Apply" (id 1076). The
// pages collect into a UserRecord; SubjectEditor stores it and posts the command. The pages that
// offer groups load again from the saved record when they are shown after a group changed, also
// when the view itself is shown again on the same page.
//
// Threads: the window thread only.

#include <QWidget>
#include <array>
#include <memory>
#include <string>

#include "console/editors/core/subjects/content_options.h"
#include "console/editors/core/subjects/pics_labels.h"
#include "console/editors/core/subjects/subject_logic.h"
#include "console/editors/core/subjects/time_of_day.h"

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QRadioButton;
class QSlider;
class QTabWidget;
class QTimeEdit;

namespace nfx::console {
class CFullRowListCtrl;
class CHScrollListBox;
}  // namespace nfx::console

namespace nfx::editors {

class CRestrictContent;
class CUserGeneral;
class CUserSelectFilters;

// The pages, in tab order.
enum class SubjectPage {
    kAccess,
    kApplications,
    kContent,
    kWebFilters,
    kErase,
    kTime,
    kPics,
};
inline constexpr int kSubjectPages = 7;

class CUserProperties : public QWidget {
    Q_OBJECT
public:
    // group_file: the group catalogue's file, for the group lists.
    CUserProperties(EditorPrompter& prompter, CommandPoster& poster, std::string group_file,
                    QWidget* parent = nullptr);
    ~CUserProperties() override;

    // Shows a stored subject; keep_saved for a subject just created (its first Apply posts 5).
    void LoadUser(const storage::UserRecord& record, bool keep_saved);
    // Every page's part written into a copy of the loaded record.
    [[nodiscard]] storage::UserRecord CollectPages() const;
    [[nodiscard]] bool IsModified() const;
    // The subject's id (0 before a load).
    [[nodiscard]] std::uint32_t subject_id() const { return loaded_.id; }
    [[nodiscard]] QTabWidget* sheet() const { return sheet_; }

public slots:
    void OnApply();
    void UpdateApplyButton();

protected:
    void showEvent(QShowEvent* event) override;
    // A right click on the disabled Apply button enables it, so that an unchanged subject can be
    // applied again.
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QWidget* BuildAccessPage();
    QWidget* BuildContentPage();
    QWidget* BuildTimePage();
    QWidget* BuildPicsPage();
    void EnablePages(std::uint32_t access_mode);
    void FillGroupLists();
    void ShowPeriods();
    void OnAddPeriods();
    void OnRemovePeriods();
    void ShowPicsSystem(int system);
    void ShowPicsCategory(int row);
    void LoadContentPage(const storage::UserRecord& record);
    void LoadGroupPages(const storage::UserRecord& record);
    // A page that offers groups, shown after a group changed, loads again (Web Filters from the
    // subject's stored record, which becomes the saved one).
    void OnPageActivated(int index);

    EditorPrompter& prompter_;
    std::string group_file_;
    SubjectEditor editor_;
    storage::UserRecord loaded_;
    bool loading_ = false;

    QPushButton* apply_ = nullptr;
    QTabWidget* sheet_ = nullptr;
    std::array<QWidget*, kSubjectPages> pages_{};
    // Access Control
    QLabel* caption_ = nullptr;
    QRadioButton* block_all_ = nullptr;
    QRadioButton* allow_all_ = nullptr;
    QRadioButton* enforce_ = nullptr;
    CUserGeneral* applications_ = nullptr;
    CUserSelectFilters* web_filters_ = nullptr;
    CRestrictContent* erase_ = nullptr;
    // Content Control
    QCheckBox* block_files_ = nullptr;
    QCheckBox* block_content_ = nullptr;
    QCheckBox* limit_ = nullptr;
    QLineEdit* limit_text_ = nullptr;
    QComboBox* file_groups_ = nullptr;
    QComboBox* content_groups_ = nullptr;
    std::uint32_t content_counter_ = 0;  // GroupChangeCounter at the page's last load
    // Restrict Access Time
    TimeOfDayModel periods_;
    QCheckBox* time_on_ = nullptr;
    QTimeEdit* start_ = nullptr;
    QTimeEdit* end_ = nullptr;
    console::CHScrollListBox* days_ = nullptr;
    console::CFullRowListCtrl* period_list_ = nullptr;
    QPushButton* add_period_ = nullptr;
    QPushButton* remove_period_ = nullptr;
    // PICS Ratings
    PicsChoices pics_;
    int pics_system_ = kRsaci;
    int pics_category_ = -1;
    QCheckBox* pics_on_ = nullptr;
    QLabel* level_name_ = nullptr;
    QLabel* level_description_ = nullptr;
    QSlider* slider_ = nullptr;
    console::CHScrollListBox* categories_ = nullptr;
    std::array<QRadioButton*, 3> bureaus_{};
};

}  // namespace nfx::editors
