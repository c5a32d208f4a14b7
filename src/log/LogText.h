#pragma once

#include <QString>

// One logged event is one line, whatever the texts in it hold: station names, database
// values, server bytes and settings values come from outside and must not be able to add
// lines of their own to the view or the hour file (or to standard error).
//
// CR, LF, TAB and NUL are shown as \r, \n, \t and \0; every other control character
// (C0, DEL, C1) and the Unicode line and paragraph separators as \xNN or \uNNNN. A
// backslash itself is kept as it is: the escapes mark characters that a reader of the
// file cannot see, they are not meant to be decoded again. A text without any of these
// characters is returned as it is, without a copy.
QString EscapeLogControls(const QString& text);

// The text layout of the log view slows down badly on very long lines, so the view shows
// a line longer than `maxChars` cut, ending in a mark that tells how much is left out.
// The hour file keeps the whole line.
constexpr int kViewLineMaxChars = 4000;
QString CutForView(const QString& line, int maxChars = kViewLineMaxChars);
