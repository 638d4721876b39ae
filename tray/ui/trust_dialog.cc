/*
 * Asks the user whether a program and its components may be trusted, and hands back one answer.
 * The TrustDialog constructor builds the prompt from the request and starts a countdown. A button,
 * the countdown or closing the window leads to Answer, which builds the response, calls the
 * callback and closes the prompt. Opening the component list stops the countdown, and from there
 * or from the program link the user can look at a file's properties.
 */
#include "tray/ui/trust_dialog.h"

#include <QApplication>
#include <QButtonGroup>
#include <QCloseEvent>
#include <QFileIconProvider>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QMouseEvent>
#include <QPushButton>
#include <QRadioButton>
#include <QScreen>
#include <QStyle>
#include <QTreeWidget>
#include <QVBoxLayout>
#include <cstring>

#include "console/shell/widgets/qt_text.h"
#include "protocol/reports/report_lines.h"
#include "tray/core/file_properties.h"
#include "tray/core/popup_animator.h"
#include "tray/core/trust_prompt.h"
#include "tray/ui/taskbar_notifier.h"

namespace nfx::tray {
namespace {

using console::Q;

constexpr int kCascadeOffset = 24;  // a later prompt of the same title sits this far up-left

// The length is bounded by the array size, so a field that is full and has no terminator is not
// read past its end.
QString Field(const char* text, std::size_t size) {
    return Q(std::string_view(text, strnlen(text, size)));
}

// The counts come from the request and are capped at 5 parents and 100 components, so a
// parentCount of 9 yields 5 entries. Entries are copied out as bytes, which needs no alignment of
// the source.
std::vector<TrustListEntry> ListOf(const TrustRequest& request, bool parents) {
    const std::size_t count = parents ? std::min<std::size_t>(request.parentCount, 5)
                                      : std::min<std::size_t>(request.componentCount, 100);
    const std::size_t offset =
        parents ? offsetof(TrustRequest, parents) : offsetof(TrustRequest, components);
    std::vector<TrustListEntry> out(count);
    for (std::size_t i = 0; i < count; ++i) {
        std::memcpy(
            &out[i],
            reinterpret_cast<const std::byte*>(&request) + offset + i * sizeof(TrustListEntry),
            sizeof(TrustListEntry));
        // The copy is terminated whatever the request held, at the cost of the last character of a
        // path that fills its field.
        out[i].path[sizeof out[i].path - 1] = '\0';
    }
    return out;
}

void ShowProperties(const QString& path, QWidget* near) {
    auto* dialog = new FilePropertiesDialog(path, near);
    // Nobody keeps the pointer: the dialog deletes itself when closed, or goes with its parent.
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->show();
}

}  // namespace

// A label that looks like a link and emits activated when the left button is released on it.
ProgramLink::ProgramLink(const QString& text, QWidget* parent) : QLabel(text, parent) {
    setCursor(Qt::PointingHandCursor);
    setStyleSheet("color: #0000ee; text-decoration: underline;");
    setWordWrap(true);
}

void ProgramLink::mouseReleaseEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton) emit activated();
}

FilePropertiesDialog::FilePropertiesDialog(const QString& path, QWidget* parent) : QDialog(parent) {
    setObjectName("FilePropertiesDialog");
    setWindowTitle("Properties");
    auto* layout = new QFormLayout(this);
    // An empty result means that the file could not be read; the path is still shown, with a
    // message in place of the details.
    const auto properties = ReadFileProperties(path.toStdString());
    const auto add = [&](const char* label, const QString& value) {
        auto* field = new QLabel(value, this);
        field->setTextInteractionFlags(Qt::TextSelectableByMouse);
        layout->addRow(label, field);
    };
    add("Path:", path);
    if (!properties) {
        add("", "The file cannot be read.");
    } else {
        add("Size:", QString("%1 bytes").arg(properties->size));
        add("Modified:", Q(properties->modified));
        add("MD5:", Q(properties->md5));
        add("Version:", properties->version.empty() ? QString("(none)") : Q(properties->version));
    }
    auto* close = new QPushButton("&Close", this);
    connect(close, &QPushButton::clicked, this, &QDialog::close);
    layout->addRow(close);
}

CComponentList::CComponentList(const TrustRequest& request, QWidget* parent) : QDialog(parent) {
    setObjectName("CComponentList");
    setWindowTitle("Parent Applications & Components");
    setWindowFlag(Qt::WindowStaysOnTopHint);
    setAttribute(Qt::WA_ShowWithoutActivating);
    auto* layout = new QVBoxLayout(this);
    tree_ = new QTreeWidget(this);
    tree_->setObjectName("c1030");
    tree_->setHeaderHidden(true);
    tree_->setRootIsDecorated(true);
    tree_->setDragDropMode(QAbstractItemView::NoDragDrop);
    tree_->setMouseTracking(true);
    layout->addWidget(tree_);
    QTreeWidgetItem* first = nullptr;
    // Parents come before components, and an empty group gets no heading. The first group added
    // becomes the current item.
    for (const bool parents : {true, false}) {
        const auto entries = ListOf(request, parents);
        if (entries.empty()) continue;
        auto* root =
            new QTreeWidgetItem(tree_, QStringList(parents ? "Parent Applications" : "Components"));
        for (const TrustListEntry& entry : entries) {
            new QTreeWidgetItem(root, QStringList(Field(entry.path, sizeof entry.path)));
        }
        root->setExpanded(true);
        if (first == nullptr) first = root;
    }
    if (first != nullptr) tree_->setCurrentItem(first);
    // A file chosen by the mouse or the keyboard shows its properties.
    const auto chosen = [this](QTreeWidgetItem* item) {
        // Only file entries pass: the two headings have no parent item, and their text is not a
        // path.
        if (item->childCount() == 0 && item->parent() != nullptr) {
            ShowProperties(item->text(0), this);
        }
    };
    connect(tree_, &QTreeWidget::itemClicked, this, chosen);
    connect(tree_, &QTreeWidget::itemActivated, this, chosen);
    auto* close = new QPushButton("&Close", this);
    connect(close, &QPushButton::clicked, this, &QDialog::accept);
    layout->addWidget(close, 0, Qt::AlignRight);
    resize(420, 300);
}

void CComponentList::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    // Top-aligned with the prompt, to its left when the screen has room, else to its right.
    const QWidget* prompt = parentWidget();
    // Without a prompt to stand beside, the window keeps its default place.
    if (prompt == nullptr) return;
    const QRect p = prompt->frameGeometry();
    // With the available area starting at 0 and a list 420 wide, a prompt at 640 puts the list at
    // 220. A prompt at 300 would put it at -120, so it goes to the right instead.
    const int x = p.left() - width() >= AvailableRect().left ? p.left() - width() : p.right() + 1;
    move(x, p.top());
}

TrustDialog::TrustDialog(const TrustRequest& request, TrustAnswer answer,
                         std::uint32_t time_left_ms, std::uint32_t duration, bool windows9x)
    : QDialog(nullptr), request_(request), answer_(std::move(answer)), duration_(duration) {
    setObjectName("TrustDialog");
    setWindowTitle("Application & Component Trust");
    setAttribute(Qt::WA_DeleteOnClose);
    setAttribute(Qt::WA_ShowWithoutActivating);
    setWindowFlag(Qt::WindowStaysOnTopHint);

    // The click handler below captures its own copy of this string, as it runs long after the
    // constructor has returned.
    const std::string path(host::FieldView(request_.path));
    auto* layout = new QVBoxLayout(this);
    auto* top = new QHBoxLayout;
    auto* icon = new QLabel(this);
    icon->setObjectName("c1004");
    QIcon program_icon = QFileIconProvider().icon(QFileInfo(Q(path)));
    // A program whose file gives no icon gets a standard one, so the space is not left blank.
    if (program_icon.isNull()) program_icon = style()->standardIcon(QStyle::SP_DesktopIcon);
    icon->setPixmap(program_icon.pixmap(32, 32));
    icon->setAlignment(Qt::AlignCenter);
    top->addWidget(icon, 0, Qt::AlignTop);
    auto* program =
        new ProgramLink(Q(ProgramLine(request_, ReadProgramDetails(path), windows9x)), this);
    program->setObjectName("c1019");
    connect(program, &ProgramLink::activated, this, [this, path] {
        // Without a path there is no file to describe, so the link opens the component list
        // instead.
        if (path.empty()) {
            ShowComponentList();
        } else {
            ShowProperties(Q(path), this);
        }
    });
    top->addWidget(program, 1);
    layout->addLayout(top);

    auto* question = new QLabel(Q(QuestionText(request_)).replace("\r\n", "\n"), this);
    question->setObjectName("c1007");
    question->setWordWrap(true);
    layout->addWidget(question);

    // Both links open the same list, which holds parents and components together. A link whose
    // count is 0 is created but stays hidden.
    const auto add_list_link = [&](const char* id, const char* text, bool shown) {
        auto* link = new ProgramLink(text, this);
        link->setObjectName(id);
        link->setVisible(shown);
        connect(link, &ProgramLink::activated, this, &TrustDialog::ShowComponentList);
        layout->addWidget(link);
    };
    add_list_link("c1023", "View untrusted parent applications & components",
                  request_.parentCount != 0);
    add_list_link("c1025", "View untrusted components", request_.componentCount != 0);

    auto* radios = new QHBoxLayout;
    auto* group = new QButtonGroup(this);
    const struct {
        const char* id;
        const char* text;
        std::uint32_t duration;
    } choices[] = {
        {"c1009", "Always", 0}, {"c1011", "Once (Ask Again)", 1}, {"c1010", "This Run", 2}};
    for (const auto& choice : choices) {
        auto* radio = new QRadioButton(choice.text, this);
        radio->setObjectName(choice.id);
        const std::uint32_t value = choice.duration;
        // "Once" also takes any duration other than 0, 1 or 2, so one button is checked whatever
        // value arrives: 7 selects "Once".
        const bool checked = value == 1 ? (duration != 0 && duration != 2) : duration == value;
        radio->setChecked(checked);
        // Connected after setChecked, so the initial choice does not pass through here. Changing
        // the choice toggles two buttons, and only the one switched on sets duration_.
        connect(radio, &QRadioButton::toggled, this, [this, value](bool on) {
            if (on) duration_ = value;
        });
        group->addButton(radio);
        radios->addWidget(radio);
    }
    // Brings duration_ in line with the button checked above: a 7 that selected "Once" is stored
    // as 1.
    if (duration_ > 2) duration_ = 1;
    layout->addLayout(radios);

    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    auto* allow = new QPushButton("&Allow", this);
    allow->setObjectName("c1");
    auto* block = new QPushButton("&Block", this);
    block->setObjectName("c2");
    connect(allow, &QPushButton::clicked, this, [this] { Answer(true); });
    connect(block, &QPushButton::clicked, this, [this] { Answer(false); });
    buttons->addWidget(allow);
    buttons->addWidget(block);
    layout->addLayout(buttons);
    setMinimumWidth(380);

    timeout_.setParent(this);  // a member: it leaves its parent before the dialog ends
    timeout_.setSingleShot(true);
    timeout_.setObjectName("c100005");
    connect(&timeout_, &QTimer::timeout, this, &TrustDialog::TimedOut);
    // QTimer takes an int, so larger values are capped at its maximum rather than turning
    // negative. With 0 the timeout comes as soon as the event loop runs.
    timeout_.start(static_cast<int>(std::min<std::uint32_t>(time_left_ms, 0x7FFFFFFF)));
}

void TrustDialog::ShowComponentList() {
    // The countdown ends for good once the user looks at the list: nothing starts it again, and
    // the flag makes TimedOut return if it is still called. The prompt then waits for the user.
    component_list_opened_ = true;
    timeout_.stop();
    auto* list = new CComponentList(request_, this);
    list->setAttribute(Qt::WA_DeleteOnClose);
    list->setModal(true);
    list->show();
}

void TrustDialog::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    // The final size must be known before the position beside the taskbar is worked out from it.
    adjustSize();
    const Rect place = PlaceBesideTaskbar(ScreenRect(), AvailableRect(), frameGeometry().width(),
                                          frameGeometry().height());
    int earlier = 0;
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        // Only prompts visible at this moment count. With two others open, this one sits 48 pixels
        // further left and up, so the earlier ones stay partly in view.
        if (widget != this && widget->isVisible() && widget->objectName() == objectName() &&
            widget->windowTitle() == windowTitle()) {
            ++earlier;
        }
    }
    move(place.left - earlier * kCascadeOffset, place.top - earlier * kCascadeOffset);
}

void TrustDialog::Answer(bool allow) {
    if (answered_) return;
    // Set before anything else happens, so that a second click, a timeout or a close during the
    // callback cannot send another answer.
    answered_ = true;
    timeout_.stop();
    // A timeout overrides the allow argument and is passed on as its own kind of answer, not as a
    // press of "&Block".
    const TrustButton button =
        timed_out_ ? TrustButton::kTimeout : (allow ? TrustButton::kAllow : TrustButton::kBlock);
    if (answer_) {
        answer_(BuildTrustResponse(request_, TrustDecisionFor(button, duration_)), request_);
    }
    // The base class is called directly because reject() is overridden here to give an answer. It
    // comes after the callback, which still needs request_.
    QDialog::done(QDialog::Rejected);  // closes, and so deletes, the prompt
}

void TrustDialog::TimedOut() {
    if (component_list_opened_) return;
    // Must be set before Answer, which reads it to choose kTimeout; the false passed on then has
    // no effect.
    timed_out_ = true;
    Answer(false);
}

void TrustDialog::reject() {
    // Escape and the window's close box answer as "&Block".
    if (!answered_) {
        // Answer closes the window itself through done, so the base reject() is needed only once
        // an answer has been given.
        Answer(false);
    } else {
        QDialog::reject();
    }
}

}  // namespace nfx::tray
