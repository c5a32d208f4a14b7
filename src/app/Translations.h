#pragma once

class QApplication;
class QMessageBox;

// The relay is a Korean program: Qt's own texts (standard buttons, context menus of the
// edit boxes, file dialogs) are shown in Korean whatever the system's locale is.
// Loads qtbase_ko from Qt's translations folder into a translator owned by the
// application; false when the file is missing (Debian: qt6-translations-l10n) or unreadable.
bool InstallKoreanQtTranslation(QApplication& app);

// The close question tells the operator to click "예(Y)" or "아니오(N)": the box's Yes, No and
// Cancel buttons read exactly so (Y and N as keyboard mnemonics), and "취소".
void SetKoreanYesNoCancel(QMessageBox& box);
