#include "app/Translations.h"

#include <QApplication>
#include <QLibraryInfo>
#include <QMessageBox>
#include <QPushButton>
#include <QTranslator>

bool InstallKoreanQtTranslation(QApplication& app)
{
    auto* tr = new QTranslator(&app);
    if (!tr->load(QStringLiteral("qtbase_ko"), QLibraryInfo::path(QLibraryInfo::TranslationsPath))) {
        delete tr;
        return false;
    }
    return QApplication::installTranslator(tr);
}

void SetKoreanYesNoCancel(QMessageBox& box)
{
    // "&" marks the mnemonic: the label reads 예(Y) with the Y underlined, and the Y key
    // answers the box as on a Korean Windows system.
    if (QAbstractButton* b = box.button(QMessageBox::Yes))
        b->setText(QStringLiteral("예(&Y)"));
    if (QAbstractButton* b = box.button(QMessageBox::No))
        b->setText(QStringLiteral("아니오(&N)"));
    if (QAbstractButton* b = box.button(QMessageBox::Cancel))
        b->setText(QStringLiteral("취소"));
}
