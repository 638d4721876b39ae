#pragma once
// CHScrollListBox (a check list) and CSelectListBox (a plain list): list boxes that keep the width
// of their widest entry as their horizontal extent, so a long entry can be scrolled to. The extent
// never shrinks while entries are added; ResetContent starts it anew.
//
// Threads: the window thread only.

#include <QListWidget>
#include <QString>

namespace nfx::console {

class CSelectListBox : public QListWidget {
    Q_OBJECT

public:
    explicit CSelectListBox(QWidget* parent = nullptr);
    // Adds the entry; returns its index, or -1.
    int AddString(const QString& text);
    void ResetContent();
    [[nodiscard]] int horizontal_extent() const { return widest_; }
    // How many times the extent was widened (tests).
    [[nodiscard]] int extent_changes() const { return extent_changes_; }

protected:
    virtual int EntryWidth(const QString& text) const;
    virtual QListWidgetItem* MakeItem(const QString& text);

private:
    int widest_ = 0;
    int extent_changes_ = 0;
};

class CHScrollListBox : public CSelectListBox {
    Q_OBJECT

public:
    explicit CHScrollListBox(QWidget* parent = nullptr);
    [[nodiscard]] bool GetCheck(int index) const;
    void SetCheck(int index, bool checked);

protected:
    int EntryWidth(const QString& text) const override;
    QListWidgetItem* MakeItem(const QString& text) override;
};

}  // namespace nfx::console
