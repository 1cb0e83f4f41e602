#pragma once
// The settings dialog: a tree of page names on the left, the selected page on the right, Apply
// and Close below. Every page derives from CPropPageBase: created and loaded when the dialog
// opens, told when it is shown or hidden, asked to take over its values on Apply. Every opening
// starts afresh from the current settings and the engine's server list.
//
// Apply calls every page in creation order; a page that refuses its input (a host that does
// not resolve, a port out of range, a channel count below 1) keeps the dialog open on that page
// with the input still in its fields. Close keeps what the pages took over when they were
// hidden. When the dialog ends the settings are pushed to the engine, which uses them from its
// next start of the channels.

#include <QDialog>
#include <QWidget>
#include <string>
#include <vector>

#include "nntp/manager.h"
#include "platform/refcounted.h"

class QTreeWidget;
class QTreeWidgetItem;
class QDialogButtonBox;
class QPushButton;

namespace quivern {
class CSavedOptions;
}

namespace quivern::ui {

// What the pages work on.
struct TOptionsContext {
    CSavedOptions& options;
    RcPtr<CNNTPManager> engine;  // the server list, the channel probe, whether the channels run
    std::string programPath;     // its folder holds the language libraries
    // Offered on the association page (hidden when not set).
    std::function<void()> makeDefaultProgram;
};

class CPropPageBase : public QWidget {
    Q_OBJECT

public:
    explicit CPropPageBase(TOptionsContext& context, QWidget* parent = nullptr)
        : QWidget(parent), m_context(context) {}

    // Takes over the page's values. False: the input was refused (the user was told) and the
    // dialog stays open on this page.
    virtual bool Apply() { return true; }
    // Close was pressed.
    virtual void CancelChanges() {}
    // Fills the controls; false makes the dialog close.
    virtual bool LoadPage() { return true; }
    // 5: shown, 0: hidden, -1: about to be destroyed.
    virtual void PageShown(int show) { (void)show; }
    virtual QString Title() const = 0;

protected:
    // The "restart to complete" note after a change the running channels cannot take over.
    void TellRestartIfStarted();

    TOptionsContext& m_context;
};

class COptionsDlg final : public QDialog {
    Q_OBJECT

public:
    COptionsDlg(TOptionsContext context, QWidget* parent = nullptr);
    ~COptionsDlg() override;

    // Builds and loads the pages; false when one could not be loaded (the dialog must not be
    // shown).
    bool Initialise();

    QTreeWidget* Tree() const { return m_tree; }
    CPropPageBase* CurrentPage() const { return m_currentPage; }
    const std::vector<CPropPageBase*>& Pages() const { return m_pages; }
    // Selects the tree item of a page (as a click would).
    void SelectPage(CPropPageBase* page);
    // Shows the servers page; without a server it starts a new line to fill in.
    void StartNewServer();
    QPushButton* ApplyButton() const { return m_apply; }

public slots:
    void accept() override;  // Apply
    void reject() override;  // Close

private:
    void AddPage(CPropPageBase* page, QTreeWidgetItem* parent);
    void SelectionChanged();
    void Finish();

    TOptionsContext m_context;
    QTreeWidget* m_tree = nullptr;
    QWidget* m_placeholder = nullptr;
    QPushButton* m_apply = nullptr;
    std::vector<CPropPageBase*> m_pages;
    CPropPageBase* m_currentPage = nullptr;
    bool m_finished = false;
};

// Hands the settings the engine and the segment store copy at their start to the engine.
void PushEngineSettings(const CSavedOptions& options);

}  // namespace quivern::ui
