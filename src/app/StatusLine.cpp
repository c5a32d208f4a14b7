/*
 * Turns a RelayStatus into one row of dots and texts: two servers, the source, then the walk at
 * the right edge. The constructor creates the labels with grey dots, and Refresh fills them from
 * the status passed in, keeping no reference to it. The getters read back what the last Refresh
 * left in the labels and in each part's remembered dot colour.
 */
#include "app/StatusLine.h"

#include <QHBoxLayout>
#include <QLabel>

QString StatusLineServerText(const RelayStatus& status, int server)
{
    const ServerStatus& s = status.Server(server);
    QString text = ServerLabel(server) + QStringLiteral(": ") + ServerStateText(s.state);
    // A logged-in server shows neither hint nor error. Otherwise a setup hint wins over the last
    // error, which appears only if a failure came after the last login.
    if (s.state != ServerState::LoggedIn && !s.setupHint.isEmpty())
        text += QStringLiteral(" - ") + s.setupHint;
    else if (s.state != ServerState::LoggedIn && s.failedSinceLogin && !s.lastError.isEmpty())
        text += QStringLiteral(" - %1 (%2)").arg(s.lastError, s.lastErrorAt.toString(QStringLiteral("HH:mm:ss")));
    text += QStringLiteral(" - 마지막 등록 ") +
            (s.lastSent.isValid() ? s.lastSent.toString(QStringLiteral("HH:mm:ss")) : QStringLiteral("없음"));
    return text;
}

StatusLine::StatusLine(QWidget* parent) : QFrame(parent)
{
    setObjectName(QStringLiteral("StatusLine"));
    setFrameShape(QFrame::StyledPanel);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(6, 2, 6, 2);
    row->setSpacing(4);
    for (int i = 0; i < 2; ++i) {
        parts_[i].dot = new QLabel(this);
        parts_[i].text = new QLabel(this);
        // Must match the initial value of Part::shown, since Refresh skips the pixmap while the
        // colour is unchanged.
        parts_[i].dot->setPixmap(StatusDotPixmap(StatusDot::Grey));
        row->addWidget(parts_[i].dot);
        row->addWidget(parts_[i].text);
        row->addSpacing(16);
    }
    source_.dot = new QLabel(this);
    source_.text = new QLabel(this);
    source_.dot->setPixmap(StatusDotPixmap(StatusDot::Grey));
    row->addWidget(source_.dot);
    row->addWidget(source_.text);
    walk_ = new QLabel(this);
    row->addStretch(1);
    row->addWidget(walk_);
}

void StatusLine::Refresh(const RelayStatus& status)
{
    // Without its settings the relay has no servers to speak of: the fault is the line.
    const bool fault = !status.SettingsFault().isEmpty();
    for (int i = 0; i < 2; ++i) {
        // Servers count from 1, the array from 0: parts_[1] shows server 2.
        const ServerStatus& s = status.Server(i + 1);
        Part& p = parts_[i];
        p.dot->setVisible(s.configured && !fault);
        p.text->setVisible(s.configured && !fault);
        const StatusDot d = DotOf(s);
        if (d != p.shown) {
            p.dot->setPixmap(StatusDotPixmap(d));
            p.shown = d;
        }
        p.text->setText(StatusLineServerText(status, i + 1));
    }
    const StatusDot d = DotOf(status.Source());
    if (d != source_.shown) {
        source_.dot->setPixmap(StatusDotPixmap(d));
        source_.shown = d;
    }
    // A collector's error can run long: the line keeps room for the walk, the tooltip has it all.
    const QString source = SourceLine(status);
    source_.text->setText(source_.text->fontMetrics().elidedText(source, Qt::ElideRight, kSourceWidth));
    source_.text->setToolTip(source);
    source_.dot->setVisible(!fault);
    source_.text->setVisible(!fault);
    walk_->setText(fault ? status.SettingsFault() : WalkLine(status));
}

// Empty for a server Refresh has hidden. isHidden looks at the label's own flag, so the text is
// still returned while the whole window is out of sight.
QString StatusLine::ServerText(int server) const
{
    const Part& p = parts_[server == 2 ? 1 : 0];
    return p.text->isHidden() ? QString() : p.text->text();
}

// Any number other than 2 reads the first server. The colour is kept up to date even while the dot
// is hidden.
StatusDot StatusLine::ServerDot(int server) const
{
    return parts_[server == 2 ? 1 : 0].shown;
}

QString StatusLine::SourceText() const
{
    // The label itself may hold the elided text; the tooltip has the full line, also during a
    // settings fault.
    return source_.text->toolTip();
}

StatusDot StatusLine::SourceDot() const
{
    return source_.shown;
}

QString StatusLine::WalkText() const
{
    return walk_->text();
}
