// The framework's windows on the Win32 API. A modal dialog is the system's own: built by the
// dialog manager from the program's DIALOGEX resource, with the dialog manager's keyboard
// handling (Tab, Enter on a push button, Enter elsewhere as OK, Escape as Cancel), and its
// messages handed to the framework's tables here.
#include "dialog_framework/Framework.h"
#include "dialog_framework/FrameworkAccess.h"

// Windows names its A and W variants through macros, in the framework's class declarations as
// anywhere else: the members below are SetWindowTextA, SetDlgItemTextA and SendMessageA, and the
// system's functions are called with :: to get past them.

namespace {

// WM_HELP for F1 alone; with Shift, Ctrl or Alt it is another key.
bool IsPlainF1() {
    return !(GetKeyState(VK_SHIFT) & 0x8000) && !(GetKeyState(VK_CONTROL) & 0x8000) &&
           !(GetKeyState(VK_MENU) & 0x8000);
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
    case WM_PAINT:
        FrameworkAccess::Paint(*dialog);
        return TRUE;
    case WM_QUERYDRAGICON:
        // One of the few messages whose result a dialog procedure returns itself.
        return reinterpret_cast<INT_PTR>(FrameworkAccess::QueryDragIcon(*dialog));
    default:
        return FALSE;
    }
}

}  // namespace

// --- CWnd ------------------------------------------------------------------------------------

void CWnd::SetWindowText(LPCSTR text) {
    if (m_hWnd) ::SetWindowTextA(m_hWnd, text ? text : "");
}

void CWnd::SetDlgItemText(int id, LPCSTR text) {
    if (m_hWnd) ::SetDlgItemTextA(m_hWnd, id, text ? text : "");
}

HICON CWnd::SetIcon(HICON icon, BOOL bigIcon) {
    return reinterpret_cast<HICON>(
        SendMessage(WM_SETICON, bigIcon ? ICON_BIG : ICON_SMALL, reinterpret_cast<LPARAM>(icon)));
}

LRESULT CWnd::SendMessage(UINT message, WPARAM wParam, LPARAM lParam) {
    return m_hWnd ? ::SendMessageA(m_hWnd, message, wParam, lParam) : 0;
}

BOOL CWnd::IsIconic() const { return m_hWnd && ::IsIconic(m_hWnd); }

void CWnd::GetClientRect(RECT* rect) const {
    if (!m_hWnd || !::GetClientRect(m_hWnd, rect)) *rect = RECT{0, 0, 0, 0};
}

void CWnd::CenterWindow() {
    if (!m_hWnd) return;
    MONITORINFO monitor;
    monitor.cbSize = sizeof monitor;
    if (!GetMonitorInfoA(MonitorFromWindow(m_hWnd, MONITOR_DEFAULTTOPRIMARY), &monitor)) return;
    RECT frame;
    if (!::GetWindowRect(m_hWnd, &frame)) return;
    const RECT& area = monitor.rcWork;
    const int width = frame.right - frame.left;
    const int height = frame.bottom - frame.top;
    const int left = (area.left + area.right) / 2 - width / 2;
    const int top = (area.top + area.bottom) / 2 - height / 2;
    ::SetWindowPos(m_hWnd, nullptr, left, top, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
}

void CWnd::OnPaint() { CPaintDC dc(this); }

// --- CPaintDC --------------------------------------------------------------------------------

CPaintDC::CPaintDC(CWnd* window) : m_window(window), m_hDC(nullptr) {
    PAINTSTRUCT paint;
    if (window->m_hWnd) m_hDC = ::BeginPaint(window->m_hWnd, &paint);
}

CPaintDC::~CPaintDC() {
    if (!m_hDC) return;
    // EndPaint needs only the context from the record that BeginPaint filled in.
    PAINTSTRUCT paint{};
    paint.hdc = m_hDC;
    ::EndPaint(m_window->m_hWnd, &paint);
}

BOOL CPaintDC::DrawIcon(int x, int y, HICON icon) { return m_hDC && icon && ::DrawIcon(m_hDC, x, y, icon); }

// --- CDialog ---------------------------------------------------------------------------------

// The dialog manager keeps everything a modal dialog needs.
struct CDialog::ModalState {};

CDialog::CDialog(UINT templateId, CWnd* parent) : m_nIDHelp(templateId), m_pParentWnd(parent), m_templateId(templateId) {}

CDialog::~CDialog() = default;

BOOL CDialog::OnInitDialog() { return TRUE; }

INT_PTR CDialog::DoModal() {
    const HWND parent = m_pParentWnd ? m_pParentWnd->GetSafeHwnd() : nullptr;
    m_modal = std::make_unique<ModalState>();
    // -1 when the template does not exist, as the framework promises.
    const INT_PTR result = DialogBoxParamA(GetModuleHandleA(nullptr), MAKEINTRESOURCEA(m_templateId), parent,
                                           DialogProcedure, reinterpret_cast<LPARAM>(this));
    m_hWnd = nullptr;
    m_modal.reset();
    return result;
}

void CDialog::EndDialog(int result) {
    if (m_hWnd) ::EndDialog(m_hWnd, result);
}
