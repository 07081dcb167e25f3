// The Win32 backend's windows and dialogs. A modal dialog is the system's own: built by the
// dialog manager from the program's DIALOGEX resource, with the dialog manager's keyboard
// handling (Tab, Enter on a push button, Enter elsewhere as OK, Escape as Cancel), and its
// messages handed to the framework's tables here.
#include "dialog_framework/Framework.h"
#include "dialog_framework/FrameworkAccess.h"
#include "dialog_framework/win32/Win32Backend.h"

namespace quorvel::dialog_framework::win32 {
namespace {

// WM_HELP for F1 alone; with Shift, Ctrl or Alt it is another key.
bool IsPlainF1() {
    return !(GetKeyState(VK_SHIFT) & 0x8000) && !(GetKeyState(VK_CONTROL) & 0x8000) && !(GetKeyState(VK_MENU) & 0x8000);
}

INT_PTR CALLBACK DialogProcedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_INITDIALOG) {
        auto* dialog = reinterpret_cast<CDialog*>(lParam);
        SetWindowLongPtrA(window, DWLP_USER, lParam);
        dialog->m_hWnd = window;
        RECT placed;
        ::GetWindowRect(window, &placed);
        const BOOL focusFirstTabStop = FrameworkAccess::InitDialog(*dialog);
        if (!::IsWindow(window)) return FALSE;
        // A dialog that its initialisation did not move is centred before it is first shown.
        RECT now;
        if (::GetWindowRect(window, &now) && now.left == placed.left && now.top == placed.top) dialog->CenterWindow();
        if (!focusFirstTabStop) return FALSE;
        // The first tab stop gets the focus as the dialog manager's own Tab key gives it, so that
        // a push button there also becomes the default one and Enter clicks it. (Wine sets the
        // focus after WM_INITDIALOG without that, and Enter would then end the dialog as OK.)
        if (HWND first = ::GetNextDlgTabItem(window, nullptr, FALSE)) {
            ::SendMessageA(window, WM_NEXTDLGCTL, reinterpret_cast<WPARAM>(first), TRUE);
            return FALSE;
        }
        return TRUE;
    }
    auto* dialog = reinterpret_cast<CDialog*>(GetWindowLongPtrA(window, DWLP_USER));
    if (!dialog) return FALSE;
    switch (message) {
    case WM_COMMAND:
        // Clicks, and the dialog manager's IDOK and IDCANCEL; not the edit box's notifications.
        if (HIWORD(wParam) != BN_CLICKED) return FALSE;
        FrameworkAccess::Command(*dialog, LOWORD(wParam));
        return TRUE;
    case WM_HELP:
        if (!IsPlainF1()) return FALSE;
        FrameworkAccess::Command(*dialog, ID_HELP);
        return TRUE;
    case WM_PAINT: FrameworkAccess::Paint(*dialog); return TRUE;
    case WM_QUERYDRAGICON:
        // One of the few messages whose result a dialog procedure returns itself.
        return reinterpret_cast<INT_PTR>(FrameworkAccess::QueryDragIcon(*dialog));
    default: return FALSE;
    }
}

}  // namespace

// --- Windows ---------------------------------------------------------------------------------

void Win32Backend::SetText(HWND window, LPCSTR text) { ::SetWindowTextA(window, text ? text : ""); }

void Win32Backend::SetControlText(HWND dialog, int id, LPCSTR text) { ::SetDlgItemTextA(dialog, id, text ? text : ""); }

LRESULT Win32Backend::SendWindowMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    return ::SendMessageA(window, message, wParam, lParam);
}

BOOL Win32Backend::IsMinimized(HWND window) { return ::IsIconic(window); }

RECT Win32Backend::ClientRect(HWND window) {
    RECT rect;
    if (!::GetClientRect(window, &rect)) rect = RECT{0, 0, 0, 0};
    return rect;
}

void Win32Backend::CenterOnWorkArea(HWND window) {
    MONITORINFO monitor;
    monitor.cbSize = sizeof monitor;
    if (!GetMonitorInfoA(MonitorFromWindow(window, MONITOR_DEFAULTTOPRIMARY), &monitor)) return;
    RECT frame;
    if (!::GetWindowRect(window, &frame)) return;
    const RECT& area = monitor.rcWork;
    const int width = frame.right - frame.left;
    const int height = frame.bottom - frame.top;
    const int left = (area.left + area.right) / 2 - width / 2;
    const int top = (area.top + area.bottom) / 2 - height / 2;
    ::SetWindowPos(window, nullptr, left, top, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
}

// --- Painting --------------------------------------------------------------------------------

HDC Win32Backend::BeginPaint(HWND window) {
    PAINTSTRUCT paint;
    return ::BeginPaint(window, &paint);
}

void Win32Backend::EndPaint(HWND window, HDC context) {
    // EndPaint needs only the context from the record that BeginPaint filled in.
    PAINTSTRUCT paint{};
    paint.hdc = context;
    ::EndPaint(window, &paint);
}

BOOL Win32Backend::DrawIcon(HDC context, int x, int y, HICON icon) { return ::DrawIcon(context, x, y, icon); }

// --- Dialogs ---------------------------------------------------------------------------------

INT_PTR Win32Backend::RunModalDialog(CDialog& dialog, HWND parent) {
    // -1 when the template does not exist, as the framework promises.
    const INT_PTR result = DialogBoxParamA(GetModuleHandleA(nullptr), MAKEINTRESOURCEA(dialog.GetTemplateId()), parent,
                                           DialogProcedure, reinterpret_cast<LPARAM>(&dialog));
    dialog.m_hWnd = nullptr;
    return result;
}

void Win32Backend::EndModalDialog(CDialog& dialog, int result) {
    if (dialog.m_hWnd) ::EndDialog(dialog.m_hWnd, result);
}

}  // namespace quorvel::dialog_framework::win32
