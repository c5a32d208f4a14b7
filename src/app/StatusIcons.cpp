/*
 * Maps the states of stations, servers, the source and the tray to a small set of coloured dots,
 * and draws those dots and the application's icons. The DotOf() overloads and AnswerDotOf() choose
 * a StatusDot, DotColor() gives its colour, and the drawing functions paint with it, so a window
 * and the tray show the same colour for the same dot. The pictures are painted in code at each
 * size an icon offers, so they need no image files.
 */
#include "app/StatusIcons.h"

#include <QPainter>

#include <array>

// The switch has no default, so a compiler can warn about an enumerator without a case; the return
// after it catches values outside the enum.
StatusDot DotOf(const StationStatus& s)
{
    switch (s.outcome) {
    case StationOutcome::None: return StatusDot::Grey;
    case StationOutcome::Sent: return StatusDot::Green;
    case StationOutcome::Partial: return StatusDot::Amber;
    case StationOutcome::NotSent:
    case StationOutcome::ReadFailed: return StatusDot::Red;
    case StationOutcome::Skipped: return StatusDot::Violet;
    }
    return StatusDot::Grey;
}

// Brown exists only here: staleness depends on the time, which a look takes into account and a
// bare outcome does not.
StatusDot DotOf(StationLook look)
{
    switch (look) {
    case StationLook::None: return StatusDot::Grey;
    case StationLook::Sent: return StatusDot::Green;
    case StationLook::Partial: return StatusDot::Amber;
    case StationLook::NotSent:
    case StationLook::ReadFailed: return StatusDot::Red;
    case StationLook::Skipped: return StatusDot::Violet;
    case StationLook::Stale: return StatusDot::Brown;
    }
    return StatusDot::Grey;
}

StatusDot DotOf(SourceState s)
{
    switch (s) {
    case SourceState::Unknown: return StatusDot::Grey;
    case SourceState::Up: return StatusDot::Green;
    case SourceState::Down: return StatusDot::Red;
    }
    return StatusDot::Grey;
}

// Sums up the answers of the servers the registration went to: green when all answered, grey while
// some are open and none has failed, amber when some answered and some failed, red when there are
// only failures.
StatusDot AnswerDotOf(const StationStatus& s)
{
    if (s.outcome != StationOutcome::Sent && s.outcome != StationOutcome::Partial)
        return StatusDot::Grey;
    const unsigned answered = s.answeredBy & s.sentTo;
    // The masks are cut down to sentTo, and an answer outweighs a failure of the same bit. With
    // sentTo 3, answeredBy 1 and refusedBy 2, answered is 1 and failed is 2, which gives amber;
    // without the refusal failed is 0 and the dot stays grey.
    const unsigned failed = (s.refusedBy | s.unansweredBy) & s.sentTo & ~answered;
    if (answered == s.sentTo)
        return StatusDot::Green;
    if (failed == 0)
        return StatusDot::Grey;
    return answered != 0 ? StatusDot::Amber : StatusDot::Red;
}

// The configured flag is checked first, so that a server not in use is grey and not red for its
// state None.
StatusDot DotOf(const ServerStatus& s)
{
    if (!s.configured)
        return StatusDot::Grey;
    switch (s.state) {
    case ServerState::LoggedIn: return StatusDot::Green;
    case ServerState::Connecting:
    case ServerState::Connected: return StatusDot::Amber;
    case ServerState::None: return StatusDot::Red;
    }
    return StatusDot::Grey;
}

StatusDot DotOf(TrayState s)
{
    switch (s) {
    case TrayState::Normal: return StatusDot::Green;
    case TrayState::Warning: return StatusDot::Amber;
    case TrayState::Fault: return StatusDot::Red;
    }
    return StatusDot::Grey;
}

QColor DotColor(StatusDot d)
{
    switch (d) {
    case StatusDot::Grey: return QColor(0x9e, 0x9e, 0x9e);
    case StatusDot::Green: return QColor(0x2e, 0x7d, 0x32);  // the relay icon's own green
    case StatusDot::Amber: return QColor(0xef, 0x8f, 0x00);
    case StatusDot::Red: return QColor(0xc6, 0x28, 0x28);
    case StatusDot::Violet: return QColor(0x7b, 0x1f, 0xa2);
    case StatusDot::Brown: return QColor(0x8d, 0x6e, 0x63);
    }
    return {};
}

QPixmap StatusDotPixmap(StatusDot d, int size)
{
    QPixmap pm(size, size);
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    const QColor c = DotColor(d);
    p.setPen(QPen(c.darker(140), size >= 10 ? 1.0 : 0.5));
    p.setBrush(c);
    // The margin leaves room for the rim, which is drawn half outside the ellipse: at size 14 the
    // ellipse is 12 wide and a rim of 1 reaches 0.5 beyond it.
    const qreal m = 1.0;
    p.drawEllipse(QRectF(m, m, size - 2 * m, size - 2 * m));
    return pm;
}

// The icons are built once, on the first call, since the models ask for one with each cell they
// decorate. QPixmap needs the QGuiApplication, so that call must come after its creation. The
// reference stays valid until the program ends.
const QIcon& StatusDotIcon(StatusDot d)
{
    static const std::array<QIcon, 6> icons = [] {
        std::array<QIcon, 6> a;
        // The index is the enum's value, so the dots must be numbered 0 to 5; a seventh needs the
        // array and this loop extended.
        for (int i = 0; i < 6; ++i) {
            QIcon icon;
            for (int size : {10, 12, 16})
                icon.addPixmap(StatusDotPixmap(static_cast<StatusDot>(i), size));
            a[i] = icon;
        }
        return a;
    }();
    return icons[static_cast<int>(d)];
}

namespace {

// dist/norva-dudazur.svg on its 64-unit grid: a green disc shaded from top to bottom with
// a dark rim, and seven dust dots.
QPixmap RelayPicture(int size)
{
    QPixmap pm(size, size);
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    // From here on coordinates are in grid units: at size 16 the factor is 0.25 and the disc's
    // radius of 29 becomes 7.25 pixels.
    p.scale(size / 64.0, size / 64.0);
    // The gradient runs over the disc's own height, 32 - 29 = 3 to 32 + 29 = 61.
    QLinearGradient shade(0, 3, 0, 61);
    shade.setColorAt(0, QColor(0x43, 0xa0, 0x47));
    shade.setColorAt(1, QColor(0x1b, 0x5e, 0x20));
    p.setPen(QPen(QColor(0x14, 0x52, 0x14), 2));
    p.setBrush(shade);
    p.drawEllipse(QPointF(32, 32), 29, 29);
    p.setPen(Qt::NoPen);
    struct Dot {
        qreal x, y, r, opacity;
    };
    for (const Dot& d : {Dot{20, 26, 5, 1}, Dot{37, 18, 6, 1}, Dot{36, 38, 4, 1}, Dot{47, 30, 3, 0.85},
                         Dot{24, 44, 3, 0.85}, Dot{46, 45, 2, 0.7}, Dot{14, 37, 2, 0.7}}) {
        QColor white(Qt::white);
        white.setAlphaF(static_cast<float>(d.opacity));
        p.setBrush(white);
        p.drawEllipse(QPointF(d.x, d.y), d.r, d.r);
    }
    return pm;
}

// The relay's dust-dots disc, drawn on a 32-unit grid and scaled to the pixmap.
QPixmap DustDisc(const QColor& c, int size)
{
    QPixmap pm(size, size);
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    p.scale(size / 32.0, size / 32.0);
    p.setPen(Qt::NoPen);
    p.setBrush(c);
    p.drawEllipse(QRectF(2, 2, 28, 28));
    p.setBrush(Qt::white);
    p.drawEllipse(QRectF(9, 12, 5, 5));
    p.drawEllipse(QRectF(17, 8, 6, 6));
    p.drawEllipse(QRectF(16, 18, 4, 4));
    return pm;
}

// Puts a dot in the state's colour over the lower right corner of the base icon. The base is
// stretched to the full size, since QIcon::pixmap() may return a smaller one than asked for.
QPixmap Badged(const QPixmap& base, const QColor& c, int size)
{
    QPixmap pm(size, size);
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    p.drawPixmap(QRect(0, 0, size, size), base);
    // Large enough to read at 16 pixels, small enough to leave the base recognisable.
    const qreal d = size * 0.5;
    const QRectF badge(size - d, size - d, d, d);
    // The white ring sets the badge off from the base and grows with the size: 1 pixel at 16, 4 at
    // 64.
    p.setPen(QPen(Qt::white, qMax(1.0, size / 16.0)));
    p.setBrush(c);
    p.drawEllipse(badge.adjusted(0.5, 0.5, -0.5, -0.5));
    return pm;
}

} // namespace

QIcon RelayIcon()
{
    QIcon icon;
    for (int size : {16, 22, 24, 32, 48, 64})
        icon.addPixmap(RelayPicture(size));
    return icon;
}

// With a base icon the state shows as a badge on it; with a null one the whole disc takes the
// state's colour, so the tray still has a picture.
QIcon TrayStateIcon(TrayState s, const QIcon& base)
{
    const QColor c = DotColor(DotOf(s));
    QIcon icon;
    for (int size : {16, 22, 24, 32, 48, 64}) {
        if (base.isNull())
            icon.addPixmap(DustDisc(c, size));
        else
            icon.addPixmap(Badged(base.pixmap(size, size), c, size));
    }
    return icon;
}
