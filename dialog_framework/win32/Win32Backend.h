// The Win32 backend: the framework's Backend over the Win32 API itself. Dialogs come from the
// program's DIALOGEX resources and the system's dialog manager runs them; message boxes,
// cursors, help, metrics and icons are the system's own. Application code does not include it.
#pragma once

#include "dialog_framework/Backend.h"

namespace quorvel::dialog_framework::win32 {

// The Backend's contract (dialog_framework/Backend.h) over the Win32 API. Its services and
// start-up are in Win32Services.cpp, its windows and dialogs in Win32Window.cpp.
//
// Windows names its A and W variants through macros; none of these members is one of those
// names, and the system's functions are called with :: to get past the members.
class Win32Backend final : public Backend {
public:
    int RunMessageLoop() override;
    HICON LoadIconResource(UINT id) override;

    int ShowMessageBox(HWND owner, LPCSTR text, LPCSTR caption, UINT type) override;
    HCURSOR LoadStandardCursor(StandardCursor which) override;
    HCURSOR SetCursor(HCURSOR cursor) override;
    BOOL ShowHelp(HWND owner, LPCSTR helpFile, UINT command, ULONG_PTR data) override;
    int SystemMetric(int index) override;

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

}  // namespace quorvel::dialog_framework::win32
