#pragma once

#include "dudazur/RelayStatus.h"

#include <QAbstractTableModel>
#include <QWidget>

#include <array>
#include <vector>

class QLabel;
class QListWidget;
class QTableView;

// Item-view models over a snapshot of the relay's status, taken by Refresh(): the stations
// change once per walk, not with every station, and thousands of rows cost one copy of the
// station list per refresh; the servers, the source and the changes follow as they happen.

class StationStatusModel : public QAbstractTableModel {
    Q_OBJECT
public:
    // ColOutcome: the servers whose sockets took the last registration; ColAnswer: what
    // those servers answered to it, ColAnsweredAt when the last answer came.
    enum Column {
        ColNumber, ColName, ColReadAt, ColPm10, ColPm25, ColOutcome, ColAnswer, ColAnsweredAt, ColReason, ColOutcomeAt,
        ColumnCount
    };
    // The outcome's StatusDot as an int, on every column of a row.
    static constexpr int DotRole = Qt::UserRole + 1;
    // AnswerDotOf as an int, on the answer column.
    static constexpr int AnswerDotRole = Qt::UserRole + 2;
    // The StationLook as an int.
    static constexpr int LookRole = Qt::UserRole + 3;

    explicit StationStatusModel(const RelayStatus& status, QObject* parent = nullptr);

    // Takes a new snapshot as it stands at `now` (which decides what is stale): a model
    // reset when the station list changed, one dataChanged over the whole table otherwise.
    void Refresh(const QDateTime& now = QDateTime::currentDateTime());

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation o, int role = Qt::DisplayRole) const override;

private:
    const RelayStatus& status_;
    std::vector<StationStatus> rows_;
    std::vector<StationLook> looks_;
};

// Two rows, server 1 and server 2.
class ServerStatusModel : public QAbstractTableModel {
    Q_OBJECT
public:
    enum Column { ColServer, ColState, ColLastSent, ColLastAnswered, ColError, ColumnCount };
    static constexpr int DotRole = StationStatusModel::DotRole;

    explicit ServerStatusModel(const RelayStatus& status, QObject* parent = nullptr);
    void Refresh();

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation o, int role = Qt::DisplayRole) const override;

private:
    const RelayStatus& status_;
    std::array<ServerStatus, 2> rows_;
};

// The "관측소 상태" window: a summary line, the two servers, then one row per station by
// number. It reads the status it is given, which must outlive it.
class StationStatusView : public QWidget {
    Q_OBJECT
public:
    explicit StationStatusView(const RelayStatus& status, QWidget* parent = nullptr);

    // Call once per walk, on every change of a server or the source, and whenever the
    // window is opened, to show the status as it stands at `now`.
    void Refresh(const QDateTime& now = QDateTime::currentDateTime());

    QLabel* SourceText() const { return source_; }
    // "최근 변화", newest first: "yyyy-MM-dd HH:mm:ss  서버1 연결 끊김 - 오류 10054".
    QListWidget* ChangeList() const { return changes_; }
    QLabel* Summary() const { return summary_; }
    StationStatusModel* StationModel() const { return stationModel_; }
    ServerStatusModel* ServerModel() const { return serverModel_; }

private:
    const RelayStatus& status_;
    QLabel* summaryDot_;
    QLabel* summary_;
    QLabel* sourceDot_;
    QLabel* source_;
    QListWidget* changes_;
    std::uint64_t shownChange_ = 0;
    QTableView* servers_;
    QTableView* stations_;
    StationStatusModel* stationModel_;
    ServerStatusModel* serverModel_;
};
