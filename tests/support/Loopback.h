#pragma once

#include <QString>

// A port on `address` that nothing listens on: the kernel just handed it out and it was
// given back at once. 0 when none could be had.
quint16 ClosedPort(const QString& address);
