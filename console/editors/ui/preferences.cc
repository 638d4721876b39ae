#include "console/editors/ui/preferences.h"

#include <QGridLayout>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QTabWidget>
#include <QVBoxLayout>

#include "console/editors/ui/internal/widget_helpers.h"
#include "console/editors/ui/system_config_page.h"

namespace nfx::editors {

using internal::Named;
using internal::Q;
using internal::S;

namespace {

constexpr SizeKind kSpinKinds[8] = {SizeKind::kFile,
                                    SizeKind::kFile,
                                    SizeKind::kAlertsBuffer,
                                    SizeKind::kActivityBuffer,
                                    SizeKind::kRecordingBuffer,
                                    SizeKind::kAlertsBuffer,
                                    SizeKind::kActivityBuffer,
                                    SizeKind::kRecordingBuffer};

}  // namespace

// ---- Change Password

CPassword::CPassword(EditorPrompter& prompter, PasswordLocation where, QWidget* parent)
    : QWidget(parent), page_(prompter, std::move(where)) {
    setObjectName(QStringLiteral("CPassword"));
    auto* layout = new QVBoxLayout(this);
    auto* grid = new QGridLayout;
    const char* labels[] = {"Current Password", "New Password", "Confirm Password"};
    for (std::size_t i = 0; i < fields_.size(); ++i) {
        fields_[i] = internal::Edit(this, static_cast<std::uint32_t>(1180 + i),
                                    static_cast<int>(kPasswordFieldLength));
        fields_[i]->setEchoMode(QLineEdit::Password);
        grid->addWidget(new QLabel(QString(labels[i]), this), static_cast<int>(i), 0);
        grid->addWidget(fields_[i], static_cast<int>(i), 1);
    }
    layout->addLayout(grid);
    auto* row = new QHBoxLayout;
    row->addStretch();
    save_ = internal::Button(this, QStringLiteral("Save"), 1183);
    save_->setEnabled(false);
    row->addWidget(save_);
    layout->addLayout(row);
    layout->addStretch();
    for (std::size_t i = 0; i < 2; ++i) {
        connect(fields_[i], &QLineEdit::textEdited, this, [this](const QString& text) {
            page_.OnEdit(S(text));
            save_->setEnabled(page_.save_enabled());
        });
    }
    connect(save_, &QPushButton::clicked, this, &CPassword::OnSave);
}

void CPassword::OnSave() {
    if (page_.OnSave(S(fields_[0]->text()), S(fields_[1]->text()), S(fields_[2]->text()))) {
        for (QLineEdit* field : fields_) field->clear();
    }
    save_->setEnabled(page_.save_enabled());
}

// ---- Optimizations

COptimization::COptimization(EditorPrompter& prompter, OptimizationHost& host,
                             std::function<bool()> service_active, QWidget* parent)
    : QWidget(parent), page_(prompter, host), service_active_(std::move(service_active)) {
    setObjectName(QStringLiteral("COptimization"));
    auto* layout = new QVBoxLayout(this);
    const char* labels[8] = {"Alerts Log",      "Activity Log",     "Alerts Buffer",
                             "Activity Buffer", "Recording Buffer", "Alerts Buffer",
                             "Activity Buffer", "Recording Buffer"};
    const char* boxes[3] = {"File Size Allocation", "Internet Adapters Buffer Allocation",
                            "LAN Adapters Buffer Allocation"};
    const std::size_t first[3] = {0, 2, 5};
    const std::size_t count[3] = {2, 3, 3};
    for (std::size_t b = 0; b < 3; ++b) {
        auto* box = new QGroupBox(QString(boxes[b]), this);
        auto* grid = new QGridLayout(box);
        for (std::size_t k = 0; k < count[b]; ++k) {
            const std::size_t i = first[b] + k;
            spins_[i] = Named(new QSpinBox(box), static_cast<std::uint32_t>(1460 + i));
            spins_[i]->setRange(kSmallestSizeClass, kLargestSizeClass);
            names_[i] = internal::Edit(box, static_cast<std::uint32_t>(1470 + i));
            names_[i]->setReadOnly(true);
            grid->addWidget(new QLabel(QString(labels[i]), box), static_cast<int>(k), 0);
            grid->addWidget(names_[i], static_cast<int>(k), 1);
            grid->addWidget(spins_[i], static_cast<int>(k), 2);
            connect(spins_[i], &QSpinBox::valueChanged, this, [this, i](int value) {
                names_[i]->setText(Q(SizeClassName(kSpinKinds[i], value)));
            });
        }
        layout->addWidget(box);
    }
    auto* row = new QHBoxLayout;
    row->addStretch();
    save_ = internal::Button(this, QStringLiteral("Save"), 1183);
    row->addWidget(save_);
    layout->addLayout(row);
    layout->addStretch();
    connect(save_, &QPushButton::clicked, this, &COptimization::OnSave);
}

void COptimization::ShowClasses() {
    const OptimizationClasses& c = page_.classes();
    const int values[8] = {c.alerts_file, c.activity_file, c.internet[0], c.internet[1],
                           c.internet[2], c.lan[0],        c.lan[1],      c.lan[2]};
    for (std::size_t i = 0; i < spins_.size(); ++i) {
        spins_[i]->setValue(values[i]);
        names_[i]->setText(Q(SizeClassName(kSpinKinds[i], values[i])));
    }
}

void COptimization::Collect() {
    OptimizationClasses& c = page_.classes();
    c.alerts_file = spins_[0]->value();
    c.activity_file = spins_[1]->value();
    for (std::size_t i = 0; i < 3; ++i) {
        c.internet[i] = spins_[2 + i]->value();
        c.lan[i] = spins_[5 + i]->value();
    }
}

void COptimization::OnSetActive() {
    if (page_.Load()) ShowClasses();
    save_->setEnabled(service_active_ && service_active_());
}

void COptimization::OnSave() {
    Collect();
    (void)page_.Save();
}

// ---- the view

CPreferences::CPreferences(EditorPrompter& prompter, OptimizationHost& host,
                           std::function<bool()> service_active, CSystemConfig* system_config,
                           QWidget* parent)
    : QWidget(parent), system_config_(system_config) {
    setObjectName(QStringLiteral("CPreferences"));
    auto* layout = new QVBoxLayout(this);
    sheet_ = Named(new QTabWidget(this), 1112);
    sheet_->setObjectName(QStringLiteral("CPrefsPropSheet"));
    QWidget* system = system_config_;
    if (system == nullptr) {
        system = new QWidget;
        system->setObjectName(QStringLiteral("CSystemConfig"));
    }
    sheet_->addTab(system, QStringLiteral("System Configuration"));
    sheet_->addTab(new CPassword(prompter, DefaultPasswordLocation()),
                   QStringLiteral("Change Password"));
    optimization_ = new COptimization(prompter, host, std::move(service_active));
    sheet_->addTab(optimization_, QStringLiteral("Optimizations"));
    layout->addWidget(sheet_);
    connect(sheet_, &QTabWidget::currentChanged, this, &CPreferences::ActivatePage);
}

void CPreferences::ActivatePage(int index) {
    QWidget* page = sheet_->widget(index);
    if (page == nullptr) return;
    if (page == optimization_) optimization_->OnSetActive();
    if (system_config_ != nullptr && page == system_config_) system_config_->OnSetActive();
}

void CPreferences::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    ActivatePage(sheet_->currentIndex());
}

}  // namespace nfx::editors
