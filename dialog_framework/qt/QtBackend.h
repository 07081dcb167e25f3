// The Qt backend's own view of the framework's handles, for the backend and for tests that look
// at the widgets behind a dialog. Application code does not include it.
#pragma once

#include "dialog_framework/DialogTemplate.h"
#include "dialog_framework/DialogUnits.h"
#include "dialog_framework/FileOpen.h"
#include "dialog_framework/WinTypes.h"

#include <QFont>
#include <QImage>

#include <optional>

class QFileDialog;
class QWidget;

// What stands behind HICON and HCURSOR here: an image, or one of the system's cursor shapes.
struct HICON__ {
    QImage image;
    std::optional<Qt::CursorShape> shape;
};

namespace qt_backend {

inline QWidget* WidgetFromHandle(HWND window) { return reinterpret_cast<QWidget*>(window); }
inline HWND HandleFromWidget(QWidget* widget) { return reinterpret_cast<HWND>(widget); }

// The widget of control `id` in the dialog window `dialog`, or nullptr.
QWidget* DialogControl(HWND dialog, unsigned id);

// The control id a dialog's child widget was built with (0xFFFFFFFF for "none"), or nothing.
std::optional<unsigned> ControlId(const QWidget* widget);

// Sets up the framework once the QApplication exists: the plain "Windows" style (the classic,
// unthemed look), the dialog fonts, and the application's names from the executable.
void InitializeFramework();

// The font a template asks for, at the screen's DPI; "MS Shell Dlg" resolves to the Windows
// dialog font when it is installed ("MS Sans Serif" from fonts-wine).
QFont DialogFont(const DialogFontSpec& described);

// A font's dialog base units, measured as Windows measures them.
dialog_units::BaseUnits FontBaseUnits(const QFont& font);

// Gives a Qt file dialog what the request asks for (filters with Windows' meaning, the
// selected filter, must-exist rules, proposed name and folder).
void ConfigureFileDialog(QFileDialog& dialog, const FileOpenRequest& request);

}  // namespace qt_backend
