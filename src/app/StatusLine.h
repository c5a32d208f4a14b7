#pragma once

#include "app/StatusIcons.h"
#include "dudazur/RelayStatus.h"

#include <QFrame>

class QLabel;

// A strip for the bottom of the main window: each configured server with a coloured dot,
// its state and the time of its last registration, the source with its dot and state, then
// the last walk.
class StatusLine : public QFrame {
    Q_OBJECT
public:
    explicit StatusLine(QWidget* parent = nullptr);

    void Refresh(const RelayStatus& status);

    QString ServerText(int server) const;
    StatusDot ServerDot(int server) const;
    QString SourceText() const;  // whole, also where the line shows it cut
    StatusDot SourceDot() const;
    QString WalkText() const;

private:
    struct Part {
        QLabel* dot;
        QLabel* text;
        StatusDot shown = StatusDot::Grey;
    };
    Part parts_[2];
    Part source_;
    static constexpr int kSourceWidth = 300;
    QLabel* walk_;
};

// "서버1: 로그인됨 - 마지막 등록 14:02:11", "서버2: 연결 안 됨 - 오류 111 (14:01:50) - 마지막 등록 13:58:02"
QString StatusLineServerText(const RelayStatus& status, int server);
