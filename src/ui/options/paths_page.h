#pragma once
// Three small pages of the settings dialog: the working folders with the subfolder rule, the
// removal after unpacking, the desktop notifications and the file-manager settings; the language used at the
// next start (written into Config.ini at once); and the offer to become the default program for NZB files.

#include <string>

#include "ui/options/options_dialog.h"

class QButtonGroup;
class QCheckBox;
class QComboBox;
class QLineEdit;
class QPushButton;
class QRadioButton;

namespace quivern::ui {

class CPropPage_PathDlg final : public CPropPageBase {
    Q_OBJECT

public:
    explicit CPropPage_PathDlg(TOptionsContext& context, QWidget* parent = nullptr);

    bool LoadPage() override;
    bool Apply() override;
    QString Title() const override;

    QLineEdit* SaveEdit() const { return m_save; }
    QLineEdit* TempEdit() const { return m_temp; }
    QCheckBox* SubfolderCheck() const { return m_subfolders; }
    QCheckBox* AutoDeleteCheck() const { return m_autoDelete; }
    QCheckBox* NotifyCheck() const { return m_notify; }
    QRadioButton* FileManagerRadio() const { return m_fileManager; }
    QRadioButton* CommandRadio() const { return m_useCommand; }
    QLineEdit* CommandEdit() const { return m_command; }

    // The folder chooser of the two folders' "..." buttons and the program chooser of the
    // command's (replaceable by tests).
    std::function<QString(QWidget* owner, const QString& title, const QString& initial)> chooseFolder;
    std::function<QString(QWidget* owner, const QString& title, const QString& initial)> chooseProgram;

private:
    void Browse(QLineEdit* edit, std::uint32_t titleId);
    void BrowseProgram();

    QLineEdit* m_save = nullptr;
    QLineEdit* m_temp = nullptr;
    QCheckBox* m_subfolders = nullptr;
    QCheckBox* m_autoDelete = nullptr;
    QCheckBox* m_notify = nullptr;
    QRadioButton* m_fileManager = nullptr;
    QRadioButton* m_useCommand = nullptr;
    QLineEdit* m_command = nullptr;
    std::string m_loadedSave, m_loadedTemp;
    bool m_loadedSubfolders = false;
};

class CPropPage_Languages final : public CPropPageBase {
    Q_OBJECT

public:
    explicit CPropPage_Languages(TOptionsContext& context, QWidget* parent = nullptr);

    bool LoadPage() override;
    bool Apply() override;
    QString Title() const override;

    QComboBox* List() const { return m_list; }

private:
    QComboBox* m_list = nullptr;  // item data: the language identifier
    std::string m_configPath;
};

class CProppageAssoc final : public CPropPageBase {
    Q_OBJECT

public:
    explicit CProppageAssoc(TOptionsContext& context, QWidget* parent = nullptr);
    QString Title() const override;
    QPushButton* Button() const { return m_button; }

private:
    QPushButton* m_button = nullptr;
};

}  // namespace quivern::ui
