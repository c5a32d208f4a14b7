#pragma once

#include "dudazur/RelayStatus.h"

#include <QByteArray>
#include <QByteArrayView>

// The relay's state in the Prometheus text exposition format (version 0.0.4), for
// node_exporter's textfile collector. The names, types and labels are what dashboards and
// alert rules are written against: a name or a label changed here breaks them on every
// site.
//
// Each metric comes with its HELP and TYPE lines. Series with nothing to tell yet are left
// out rather than shown as 0: a server's last answer before it answered, the last walk
// before the first one ended, a station's reading before one was registered. Temperature
// and humidity only where the source gave them. Server 2 only when it is configured, so
// that no alert waits for a server the site does not have. Stations numbered 0 or below
// are never read and have no series.
QByteArray MetricsText(const RelayStatus& status);

// A label value as the format wants it between its quotes: backslash, double quote and
// line feed escaped, and every byte that is not part of valid UTF-8 replaced by U+FFFD,
// so that no name from a database or a settings file can break the file.
QByteArray EscapeLabelValue(QByteArrayView utf8);

// A sample value: the shortest text that reads back as the same number; NaN, +Inf, -Inf.
QByteArray SampleValue(double value);
