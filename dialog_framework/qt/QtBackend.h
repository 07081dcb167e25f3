// The Qt backend: the framework's Backend over Qt Widgets, and its own view of the framework's
// handles, for the backend and for tests that look at the widgets behind a dialog. Application
// code does not include it.
#pragma once

#include "dialog_framework/Backend.h"
#include "dialog_framework/DialogTemplate.h"
#include "dialog_framework/DialogUnits.h"
#include "dialog_framework/FileOpen.h"
#include "dialog_framework/WinTypes.h"

#include <QFont>
#include <QIcon>
#include <QImage>
#include <QStringList>

#include <optional>

class QFileDialog;
class QWidget;

// What stands behind HICON and HCURSOR here: an image, or one of the system's cursor shapes.
// An icon loaded from the program's resources also keeps every size the resource holds, for the
// window system's task bars and switchers.
struct HICON__ {
    QImage image;
    std::optional<Qt::CursorShape> shape;
    QIcon sizes;
};

namespace quorvel::dialog_framework::qt {

// The Backend's contract (dialog_framework/Backend.h) over Qt Widgets. Its services are in
// QtServices.cpp, its windows and dialogs in QtWindow.cpp.
class QtBackend final : public Backend {
public:
    int RunMessageLoop() override;
    HICON LoadIconResource(UINT id) override;

    int ShowMessageBox(HWND owner, LPCSTR text, LPCSTR caption, UINT type) override;
    HCURSOR LoadStandardCursor(StandardCursor which) override;
    HCURSOR SetCursor(HCURSOR cursor) override;
    BOOL ShowHelp(HWND owner, LPCSTR helpFile, UINT command, ULONG_PTR data) override;
    int SystemMetric(int index) override;
    std::optional<std::string> ShowFileOpenDialog(const FileOpenRequest& request, const OPENFILENAMEA& record) override;

    void SetText(HWND window, LPCSTR text) override;
    void SetControlText(HWND dialog, int id, LPCSTR text) override;
    LRESULT SendWindowMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam) override;
    BOOL IsMinimized(HWND window) override;
    RECT ClientRect(HWND window) override;
    void CenterOnWorkArea(HWND window) override;
    HDC BeginPaint(HWND window) override;
    void EndPaint(HWND window, HDC context) override;
    BOOL DrawIcon(HDC context, int x, int y, HICON icon) override;

    INT_PTR RunModalDialog(CDialog& dialog, HWND parent) override;
    void EndModalDialog(CDialog& dialog, int result) override;
};

// Sets up the framework once the QApplication exists: installs the Qt backend, the plain
// "Windows" style (the classic, unthemed look), the dialog fonts, and the application's names
// from the executable. AfxWinMain calls it; so does a test that has its own QApplication.
void InitializeFramework();

// The engine behind the backend's help; tests may put their own in the place of the desktop's.
class HelpEngine {
public:
    virtual ~HelpEngine() = default;
    virtual BOOL Show(HWND owner, LPCSTR helpFile, UINT command, ULONG_PTR data) = 0;
};
// Puts `engine` in the place of the desktop's until called again; nullptr restores it.
void SetHelpEngine(HelpEngine* engine);

inline QWidget* WidgetFromHandle(HWND window) { return reinterpret_cast<QWidget*>(window); }
inline HWND HandleFromWidget(QWidget* widget) { return reinterpret_cast<HWND>(widget); }

// The widget of control `id` in the dialog window `dialog`, or nullptr.
QWidget* DialogControl(HWND dialog, unsigned id);

// The control id a dialog's child widget was built with (0xFFFFFFFF for "none"), or nothing.
std::optional<unsigned> ControlId(const QWidget* widget);

// The font a template asks for, at the screen's DPI; "MS Shell Dlg" resolves to the Windows
// dialog font when it is installed ("MS Sans Serif" from fonts-wine).
QFont DialogFont(const DialogFontSpec& described);

// A font's dialog base units, measured as Windows measures them.
BaseUnits FontBaseUnits(const QFont& font);

// The font a dialog draws its texts in, for the font `layout` that its base units come from, on
// a screen of `devicePixelRatio` device pixels per pixel. That is `layout` itself, unless it is
// a bitmap font (fonts-wine's "MS Sans Serif" has 13, 16 and 20 pixel letters only) and the
// screen scales: its letters would then stay small, spread over scaled spacing. The text is then
// drawn in a scalable face of the same pixel size ("Tahoma" from fonts-wine, else DejaVu Sans),
// condensed where needed so that none of `texts` takes more room than in `layout`: every text
// breaks and fits as it does at 96 DPI.
QFont DialogTextFont(const QFont& layout, qreal devicePixelRatio, const QStringList& texts);

// The base units a dialog window was laid out with (those of its template's font), or nothing
// when `dialog` is not a dialog window.
std::optional<BaseUnits> DialogBaseUnits(HWND dialog);

// Gives a Qt file dialog what the request asks for (filters with Windows' meaning, the
// selected filter, must-exist rules, proposed name and folder).
// Its size shows the side bar's places and the file list's columns without cutting them.
void ConfigureFileDialog(QFileDialog& dialog, const FileOpenRequest& request);

}  // namespace quorvel::dialog_framework::qt
