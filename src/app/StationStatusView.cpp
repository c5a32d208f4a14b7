/*
 * Shows the relay's status in a window: a summary line, a source line, a table of servers, a table
 * of stations and a list of recent changes. Each table has a model that copies its rows from the
 * status in its own Refresh() and answers the view's queries from that copy.
 * StationStatusView::Refresh() drives it all: it rewrites the two lines, refreshes both models and
 * rebuilds the change list when its serial has moved. The window and its models hold the status by
 * reference, so a change in it shows up with the next refresh.
 */
#include "app/StationStatusView.h"

#include "app/StatusIcons.h"

#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QListWidget>
#include <QTableView>
#include <QVBoxLayout>

namespace {

// An invalid time gives an empty string, so the cell stays blank. The time columns of both tables
// go through here and share one format.
QString Stamp(const QDateTime& t)
{
    return t.isValid() ? t.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")) : QString();
}

// Gives both tables the same read-only look with whole-row selection. It runs before a table's own
// settings, so that these can override it, as the server table does with the alternating colours.
void SetUpTable(QTableView* t)
{
    t->setSelectionBehavior(QAbstractItemView::SelectRows);
    t->setEditTriggers(QAbstractItemView::NoEditTriggers);
    t->setAlternatingRowColors(true);
    t->setWordWrap(false);
    t->verticalHeader()->hide();
    // Fixed row heights and column widths: nothing measures the rows' contents, so the
    // cost of a refresh does not grow with the station count beyond the copy.
    t->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    // One line of text plus 6 pixels: a font 16 pixels high gives rows of 22. Word wrap is off, so
    // one line is enough.
    t->verticalHeader()->setDefaultSectionSize(t->fontMetrics().height() + 6);
    t->horizontalHeader()->setSectionResizeMode(QHeaderView::Interactive);
    t->horizontalHeader()->setStretchLastSection(true);
    t->horizontalHeader()->setHighlightSections(false);
}

} // namespace

// ---------------------------------------------------------------------------------------

StationStatusModel::StationStatusModel(const RelayStatus& status, QObject* parent)
    : QAbstractTableModel(parent), status_(status), rows_(status.Stations())
{
}

// Works out the looks first, then replaces rows_ and looks_ together, because data() pairs them by
// row number. The station ids, compared in order, decide between a reset and a dataChanged.
void StationStatusModel::Refresh(const QDateTime& at)
{
    const std::vector<StationStatus>& now = status_.Stations();
    std::vector<StationLook> looks;
    looks.reserve(now.size());
    for (const StationStatus& s : now)
        looks.push_back(LookOf(s, status_, at));
    bool sameRows = now.size() == rows_.size();
    // Different sizes leave sameRows false and skip the loop, which keeps rows_[i] in range. Order
    // counts too: ids 1, 2, 3 against 1, 3, 2 stop at i = 1 and lead to a reset.
    for (std::size_t i = 0; sameRows && i < now.size(); ++i)
        sameRows = now[i].id == rows_[i].id;
    if (!sameRows) {
        // rowCount() reads rows_, so the assignment has to sit between begin and end. A reset
        // makes the views drop their indexes and selection, which is why it is kept for a changed
        // list.
        beginResetModel();
        rows_ = now;
        looks_ = std::move(looks);
        endResetModel();
        return;
    }
    // Each station keeps its row, so the views' indexes stay valid and the selection survives the
    // new values.
    rows_ = now;
    looks_ = std::move(looks);
    // Without rows the last row would be -1 and the second index invalid.
    if (!rows_.empty())
        emit dataChanged(index(0, 0), index(rowCount() - 1, ColumnCount - 1));
}

int StationStatusModel::rowCount(const QModelIndex& parent) const
{
    // Table cells have no children, so a valid parent has no rows.
    return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}

int StationStatusModel::columnCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : ColumnCount;
}

// Roles that hold for a whole row are answered first, then those tied to certain columns, and the
// display text last. An empty QVariant leaves the view to its default.
QVariant StationStatusModel::data(const QModelIndex& index, int role) const
{
    if (!index.isValid() || index.row() >= rowCount())
        return {};
    const StationStatus& s = rows_[static_cast<std::size_t>(index.row())];
    // The constructor fills rows_ but not looks_, so before the first Refresh() the look is worked
    // out on the spot for the current time. Later the stored look is used, and a row turns stale
    // only with a refresh.
    const StationLook look = index.row() < static_cast<int>(looks_.size())
                                 ? looks_[static_cast<std::size_t>(index.row())]
                                 : LookOf(s, status_, QDateTime::currentDateTime());
    if (role == DotRole)
        return static_cast<int>(DotOf(look));
    if (role == LookRole)
        return static_cast<int>(look);
    if (role == Qt::DecorationRole && index.column() == ColOutcome)
        return StatusDotIcon(DotOf(look));
    if (index.column() == ColAnswer && (role == AnswerDotRole || role == Qt::DecorationRole)) {
        // For other outcomes the cell has no dot at all, rather than the grey one AnswerDotOf()
        // would return.
        if (s.outcome != StationOutcome::Sent && s.outcome != StationOutcome::Partial)
            return {};
        const StatusDot dot = AnswerDotOf(s);
        return role == AnswerDotRole ? QVariant(static_cast<int>(dot)) : QVariant(StatusDotIcon(dot));
    }
    if (role == Qt::TextAlignmentRole) {
        switch (index.column()) {
        case ColNumber:
        case ColPm10:
        case ColPm25: return QVariant::fromValue(Qt::AlignRight | Qt::AlignVCenter);
        default: return {};
        }
    }
    if (role != Qt::DisplayRole)
        return {};
    switch (index.column()) {
    case ColNumber: return s.id;
    case ColName: return s.name;
    case ColReadAt: return Stamp(s.readAt);
    case ColPm10: return s.pm10;
    case ColPm25: return s.pm25;
    case ColOutcome:
        // Stale is a look, not an outcome: the last outcome stays readable and the mark follows
        // it.
        return look == StationLook::Stale ? StationOutcomeText(s) + QStringLiteral(" (오래됨)") : StationOutcomeText(s);
    case ColAnswer: return StationAnswerText(s);
    case ColAnsweredAt: return Stamp(s.answeredAt);
    // Unlike the other columns, the reason is also given the live status_, not just the copied
    // row.
    case ColReason: return StationReasonText(s, look, status_);
    case ColOutcomeAt: return Stamp(s.outcomeAt);
    default: return {};
    }
}

QVariant StationStatusModel::headerData(int section, Qt::Orientation o, int role) const
{
    if (o != Qt::Horizontal || role != Qt::DisplayRole)
        return {};
    switch (section) {
    case ColNumber: return QStringLiteral("번호");
    case ColName: return QStringLiteral("관측소명");
    case ColReadAt: return QStringLiteral("마지막 수집");
    case ColPm10: return QStringLiteral("PM10");
    case ColPm25: return QStringLiteral("PM2.5");
    case ColOutcome: return QStringLiteral("전송");
    case ColAnswer: return QStringLiteral("응답 확인");
    case ColAnsweredAt: return QStringLiteral("응답 시각");
    case ColReason: return QStringLiteral("사유");
    case ColOutcomeAt: return QStringLiteral("처리 시각");
    default: return {};
    }
}

// ---------------------------------------------------------------------------------------

ServerStatusModel::ServerStatusModel(const RelayStatus& status, QObject* parent)
    : QAbstractTableModel(parent), status_(status), rows_{status.Server(1), status.Server(2)}
{
}

// The rows are the same two servers each time, so a dataChanged is enough and no reset is needed.
// Row 0 holds server 1, hence the + 1 for the label in data().
void ServerStatusModel::Refresh()
{
    rows_ = {status_.Server(1), status_.Server(2)};
    emit dataChanged(index(0, 0), index(rowCount() - 1, ColumnCount - 1));
}

int ServerStatusModel::rowCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : 2;
}

int ServerStatusModel::columnCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : ColumnCount;
}

QVariant ServerStatusModel::data(const QModelIndex& index, int role) const
{
    if (!index.isValid() || index.row() >= 2)
        return {};
    const ServerStatus& s = rows_[static_cast<std::size_t>(index.row())];
    if (role == DotRole)
        return static_cast<int>(DotOf(s));
    if (role == Qt::DecorationRole && index.column() == ColState)
        return StatusDotIcon(DotOf(s));
    if (role != Qt::DisplayRole)
        return {};
    switch (index.column()) {
    case ColServer: return ServerLabel(index.row() + 1);
    // An unconfigured server reads as not in use whatever its state; DotOf() likewise makes it
    // grey.
    case ColState: return s.configured ? ServerStateText(s.state) : QStringLiteral("사용 안 함");
    case ColLastSent: return Stamp(s.lastSent);
    case ColLastAnswered: return Stamp(s.lastAnswered);
    // The two-argument arg() fills both places in one pass, so a "%2" inside the error text itself
    // is left as it is.
    case ColError:
        return s.lastError.isEmpty() ? QString()
                                     : QStringLiteral("%1 (%2)").arg(s.lastError, Stamp(s.lastErrorAt));
    default: return {};
    }
}

QVariant ServerStatusModel::headerData(int section, Qt::Orientation o, int role) const
{
    if (o != Qt::Horizontal || role != Qt::DisplayRole)
        return {};
    switch (section) {
    case ColServer: return QStringLiteral("서버");
    case ColState: return QStringLiteral("상태");
    case ColLastSent: return QStringLiteral("마지막 등록");
    case ColLastAnswered: return QStringLiteral("마지막 응답");
    case ColError: return QStringLiteral("마지막 오류");
    default: return {};
    }
}

// ---------------------------------------------------------------------------------------

StationStatusView::StationStatusView(const RelayStatus& status, QWidget* parent)
    : QWidget(parent, Qt::Window), status_(status)
{
    setObjectName(QStringLiteral("StationStatusView"));
    setWindowTitle(QStringLiteral("관측소 상태"));
    resize(1280, 660);

    // The widgets and models get this window as parent, so Qt deletes them with it; the member
    // pointers do not own them.
    summaryDot_ = new QLabel(this);
    summary_ = new QLabel(this);
    summary_->setObjectName(QStringLiteral("StatusSummary"));
    auto* top = new QHBoxLayout;
    top->addWidget(summaryDot_);
    top->addWidget(summary_, 1);
    sourceDot_ = new QLabel(this);
    source_ = new QLabel(this);
    source_->setObjectName(QStringLiteral("SourceState"));
    auto* sourceRow = new QHBoxLayout;
    sourceRow->addWidget(sourceDot_);
    sourceRow->addWidget(source_, 1);

    serverModel_ = new ServerStatusModel(status_, this);
    servers_ = new QTableView(this);
    servers_->setObjectName(QStringLiteral("ServerTable"));
    servers_->setModel(serverModel_);
    SetUpTable(servers_);
    servers_->setAlternatingRowColors(false);
    servers_->setFocusPolicy(Qt::NoFocus);
    servers_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // ColError gets no width because the last section stretches over what is left.
    servers_->setColumnWidth(ServerStatusModel::ColServer, 70);
    servers_->setColumnWidth(ServerStatusModel::ColState, 180);
    servers_->setColumnWidth(ServerStatusModel::ColLastSent, 150);
    servers_->setColumnWidth(ServerStatusModel::ColLastAnswered, 150);
    // The height fits the header, two rows and the frame, as there is no scroll bar: a header of
    // 24, rows of 22 and a frame of 1 make 24 + 44 + 2 = 70. It needs the row height from
    // SetUpTable(), so it comes after that call.
    servers_->setFixedHeight(servers_->horizontalHeader()->sizeHint().height() +
                             2 * servers_->verticalHeader()->defaultSectionSize() + 2 * servers_->frameWidth());

    stationModel_ = new StationStatusModel(status_, this);
    stations_ = new QTableView(this);
    stations_->setObjectName(QStringLiteral("StationTable"));
    stations_->setModel(stationModel_);
    SetUpTable(stations_);
    // The reason is the longest text ("MODBUS 수집기 연결 실패로 건너뜀", a client's message).
    const int widths[] = {60, 140, 140, 55, 55, 130, 150, 140, 240, 140};
    // The widths follow the order of the Column enum, one for each column, so a new column needs
    // its width at the same place in the array.
    for (int c = 0; c < StationStatusModel::ColumnCount; ++c)
        stations_->setColumnWidth(c, widths[c]);

    changes_ = new QListWidget(this);
    changes_->setObjectName(QStringLiteral("ChangeList"));
    changes_->setSelectionMode(QAbstractItemView::NoSelection);
    changes_->setFocusPolicy(Qt::NoFocus);
    changes_->setUniformItemSizes(true);
    changes_->setFixedHeight(6 * (changes_->fontMetrics().height() + 4) + 2 * changes_->frameWidth());
    auto* changesTitle = new QLabel(QStringLiteral("최근 변화"), this);

    auto* layout = new QVBoxLayout(this);
    layout->addLayout(top);
    layout->addLayout(sourceRow);
    layout->addWidget(servers_);
    layout->addWidget(stations_, 1);
    layout->addWidget(changesTitle);
    layout->addWidget(changes_);
    // This comes last because Refresh() uses the labels, the models and the list created above.
    Refresh();
}

void StationStatusView::Refresh(const QDateTime& now)
{
    const TrayState state = TrayStateOf(status_);
    summaryDot_->setPixmap(StatusDotPixmap(DotOf(state), 14));
    QString text = WalkLine(status_);
    const QString reason = TrayReason(status_);
    if (!reason.isEmpty())
        text += QStringLiteral(" - ") + reason;
    summary_->setText(text);
    sourceDot_->setPixmap(StatusDotPixmap(DotOf(status_.Source()), 14));
    source_->setText(SourceLine(status_));
    serverModel_->Refresh();
    stationModel_->Refresh(now);
    // Refreshes without a new change leave the list and its scroll position alone. shownChange_
    // starts at 0, so the list stays empty while the serial is still 0.
    if (status_.ChangeSerial() != shownChange_) {
        shownChange_ = status_.ChangeSerial();
        changes_->clear();
        const auto& all = status_.Changes();
        // Walking backwards puts the last element of Changes() at the top of the list.
        for (auto it = all.rbegin(); it != all.rend(); ++it) {
            auto* item = new QListWidgetItem(StatusDotIcon(it->up ? StatusDot::Green : StatusDot::Red),
                                             it->at.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")) +
                                                 QStringLiteral("  ") + it->Text());
            changes_->addItem(item);
        }
    }
}
