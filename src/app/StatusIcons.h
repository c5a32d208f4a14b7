#pragma once

#include "dudazur/RelayStatus.h"

#include <QColor>
#include <QIcon>
#include <QPixmap>

// The coloured dots of the status view and status line, and the tray icon in its three
// states, all drawn in code (the relay ships no image files of its own).

enum class StatusDot { Grey, Green, Amber, Red, Violet, Brown };

// Sent everywhere green, to some servers amber, not sent or not read red, passed over
// violet, nothing yet grey.
StatusDot DotOf(const StationStatus& s);
// As the outcome's, and brown for a stale registration.
StatusDot DotOf(StationLook look);
// The source: answering green, not reachable red, not yet tried grey.
StatusDot DotOf(SourceState s);
// Logged in green, connecting or connected amber, down red; grey when not configured.
StatusDot DotOf(const ServerStatus& s);
StatusDot DotOf(TrayState s);
// What the servers answered to a station's last registration: green when every server that
// took it answered, red when none did and one refused it or left it unanswered, amber when
// some did; grey while answers are awaited or nothing went out.
StatusDot AnswerDotOf(const StationStatus& s);

QColor DotColor(StatusDot d);
// A filled circle with a darker rim, size × size pixels.
QPixmap StatusDotPixmap(StatusDot d, int size = 12);
// One shared icon per dot, for item views that paint thousands of rows.
const QIcon& StatusDotIcon(StatusDot d);

// The relay's own icon, the picture of its desktop entry's SVG drawn in code at the sizes
// a window, a taskbar and a tray ask for: the SVG engine is not loaded for one picture.
QIcon RelayIcon();

// The tray icon for a state: the relay's dust-dots disc in the state's colour, or, given a
// base icon, that icon with a badge of the state's colour in its lower right corner.
QIcon TrayStateIcon(TrayState s, const QIcon& base = QIcon());
