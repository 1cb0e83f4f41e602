#pragma once
// The SFV result window (template 158): one row per checked file as its result arrives from the
// SFV worker, a progress bar (a running one until the first result), and "Unpack" (all files
// correct: the first RAR volume among them) and "Repair" (some wrong or missing: the PAR2 or PAR
// file named after the list) that hand the file to the post-processing window.

#include <QAbstractListModel>
#include <QDialog>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "postproc/sfv.h"

class QProgressBar;
class QPushButton;
class QStackedLayout;
class QTreeView;

namespace quivern::ui {

class CMessageBridge;

// The rows of the result window: path and result code of every checked file, in arrival order.
class CSfvResultModel final : public QAbstractListModel {
    Q_OBJECT

public:
    struct TResult {
        std::string m_path;
        std::uint32_t m_code = 0;
    };
    using QAbstractListModel::QAbstractListModel;
    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;
    void Append(std::string path, std::uint32_t code);
    const std::vector<TResult>& Results() const { return m_results; }

private:
    std::vector<TResult> m_results;
};

class CCheckSFVDlg final : public QDialog {
    Q_OBJECT

public:
    // `postprocess` (job path, PAR file, RAR volume) runs Repair and Unpack.
    using Postprocess = std::function<void(const std::string& jobPath, const std::string& parPath,
                                           const std::string& rarPath)>;
    CCheckSFVDlg(std::string sfvPath, Postprocess postprocess, QWidget* parent);
    ~CCheckSFVDlg() override;

    const std::string& SfvPath() const { return m_sfvPath; }
    // Where the SFV worker posts its results.
    WindowHandle Handle() const;

    const CSfvResultModel& Results() const { return *m_model; }
    bool Marquee() const { return m_marquee; }
    int Percent() const;
    bool Finished() const { return m_finished; }
    QPushButton* UnpackButton() const { return m_unpack; }
    QPushButton* RepairButton() const { return m_repair; }
    // The remembered first RAR volume and matching PAR file (empty when none).
    std::string RarPath() const;
    const std::string& ParPath() const { return m_parPath; }

    // One result message (public for the owner's tests).
    void HandleResult(TSfvResult result);

    // The PAR2 (else PAR) file of the SFV file's folder whose name contains the list's name.
    static std::string FindMatchingParFile(const std::string& sfvPath);

    // "Close" and Escape: hides and destroys the window.
    void reject() override;

signals:
    // Every listed file has been reported (or the list was unusable).
    void checkFinished();

private:
    void SetMarquee(bool on);

    std::string m_sfvPath;
    Postprocess m_postprocess;
    std::unique_ptr<CMessageBridge> m_bridge;
    CSfvResultModel* m_model = nullptr;
    QTreeView* m_list = nullptr;
    QProgressBar* m_progress = nullptr;
    QProgressBar* m_marqueeBar = nullptr;
    QStackedLayout* m_bars = nullptr;
    QPushButton* m_unpack = nullptr;
    QPushButton* m_repair = nullptr;
    QPushButton* m_close = nullptr;
    bool m_marquee = false;
    bool m_hasErrors = false;
    bool m_finished = false;
    int m_rarIndex = -1;
    std::string m_parPath;
};

}  // namespace quivern::ui
