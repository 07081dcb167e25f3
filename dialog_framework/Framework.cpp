// The window-system-independent part of the dialog framework: message tables, command routing,
// windows, dialogs, the application object and its message box, wait cursor and help. What
// touches the window system goes through the installed backend (dialog_framework/Backend.h).
#include "dialog_framework/Framework.h"

#include "dialog_framework/Backend.h"
#include "dialog_framework/FrameworkAccess.h"

#include <cstdio>
#include <cstdlib>
#include <new>

using quorvel::dialog_framework::CurrentBackend;
using quorvel::dialog_framework::MessageKind;
using quorvel::dialog_framework::MessageMap;
using quorvel::dialog_framework::MessageMapEntry;
using quorvel::dialog_framework::StandardCursor;

namespace {

// The framework's own messages, written here in UTF-8.
const char* const kAfxFailedToLaunchHelp = "Die Hilfe konnte nicht aufgerufen werden.";
const char* const kAfxMemoryException = "Nicht genügend Speicher.";

// One of the framework's own texts as the narrow API takes it: on Windows in the ANSI code page
// (the A functions read their bytes so), elsewhere in UTF-8, the narrow encoding there. Made on
// the stack, as the out-of-memory message is shown where an allocation has just failed.
struct NarrowText {
    // Room for 255 bytes and the terminator; a longer text does not fit.
    char text[256];
};
NarrowText InNarrowEncoding(const char* utf8) {
    NarrowText narrow{};
#ifdef _WIN32
    wchar_t wide[256];
    // The length -1 converts the terminator too. Malformed UTF-8 or a result too long for the
    // buffer makes a call fail, and the bytes are then copied unconverted below.
    if (MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8, -1, wide, 256) > 0 &&
        WideCharToMultiByte(CP_ACP, 0, wide, -1, narrow.text, sizeof narrow.text, nullptr, nullptr) > 0)
        return narrow;
#endif
    std::snprintf(narrow.text, sizeof narrow.text, "%s", utf8);
    return narrow;
}

// Set by the first CWinApp built and cleared by that same object's destructor; not owned.
CWinApp* g_app = nullptr;
quorvel::dialog_framework::Backend* g_backend = nullptr;

// The End entry is what stops the search in FindMessageEntry, so even an empty table needs it.
const MessageMapEntry kNoEntries[] = {{MessageKind::End, 0, nullptr, nullptr}};

// The module's file name without directory; the name without its last extension.
std::string FileName(const std::string& path) {
    // Both separators count, so "C:\Tools\view.exe" and "/opt/view" give "view.exe" and "view".
    const std::size_t slash = path.find_last_of("/\\");
    return slash == std::string::npos ? path : path.substr(slash + 1);
}
// Only the last extension goes: "a.b.exe" becomes "a.b". A name whose only dot comes first, such
// as ".view", is kept whole, as cutting it would leave nothing.
std::string WithoutExtension(const std::string& name) {
    const std::size_t dot = name.find_last_of('.');
    return dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
}

}  // namespace

// --- The backend -----------------------------------------------------------------------------

namespace quorvel::dialog_framework {

void InstallBackend(Backend* backend) { g_backend = backend; }

Backend& CurrentBackend() {
    if (!g_backend) {
        std::fputs("dialog framework: no window-system backend is installed\n", stderr);
        std::abort();
    }
    return *g_backend;
}

int RunApplication(CWinApp& app) {
    // The process ends when start-up returns FALSE; a TRUE runs the message loop until the
    // application ends.
    int exitCode = 0;
    // The backend is asked for only when the loop is to run. ExitInstance follows in either case,
    // so it must cope with a start-up that returned FALSE.
    if (app.InitInstance()) exitCode = CurrentBackend().RunMessageLoop();
    const int exitInstanceCode = app.ExitInstance();
    // A loop code of 3 wins over an ExitInstance code of 5; the 5 is returned only when the loop
    // gave 0 or was skipped.
    return exitCode ? exitCode : exitInstanceCode;
}

}  // namespace quorvel::dialog_framework

// --- Message tables --------------------------------------------------------------------------

const MessageMap* CCmdTarget::GetThisMessageMap() {
    // The root of the chain of tables: its null base ends the walk in FindMessageEntry.
    static const MessageMap map = {nullptr, kNoEntries};
    return &map;
}

const MessageMap* CCmdTarget::GetMessageMap() const { return GetThisMessageMap(); }

const MessageMapEntry* CCmdTarget::FindMessageEntry(MessageKind kind, UINT id) const {
    // Walks from the object's own table towards the root and stops at the first match, so an entry
    // for IDOK in a table nearer the start hides CDialog's.
    for (const MessageMap* map = GetMessageMap(); map; map = map->base ? map->base() : nullptr) {
        for (const MessageMapEntry* entry = map->entries; entry->kind != MessageKind::End; ++entry) {
            // The id counts only for commands; for Paint and QueryDragIcon the callers pass 0 and
            // the kind alone decides.
            if (entry->kind == kind && (kind != MessageKind::Command || entry->id == id)) return entry;
        }
    }
    return nullptr;
}

// The result says whether a handler was found, not whether it succeeded. CDialog relies on FALSE
// to pass the command on to the application.
BOOL CCmdTarget::OnCmdMsg(UINT id) {
    const MessageMapEntry* entry = FindMessageEntry(MessageKind::Command, id);
    if (!entry) return FALSE;
    (this->*entry->action)();
    return TRUE;
}

BEGIN_MESSAGE_MAP(CWnd, CCmdTarget)
END_MESSAGE_MAP()

BEGIN_MESSAGE_MAP(CDialog, CWnd)
    ON_COMMAND(IDOK, &CDialog::OnOK)
    ON_COMMAND(IDCANCEL, &CDialog::OnCancel)
END_MESSAGE_MAP()

BEGIN_MESSAGE_MAP(CDialogEx, CDialog)
END_MESSAGE_MAP()

BEGIN_MESSAGE_MAP(CWinApp, CCmdTarget)
END_MESSAGE_MAP()

// --- Windows ---------------------------------------------------------------------------------

void CWnd::SetWindowText(LPCSTR text) {
    // The check on m_hWnd, repeated in the methods below, keeps the promise that a backend never
    // gets a null window. Before the dialog's window exists, or after it is gone, the call does
    // nothing.
    if (m_hWnd) CurrentBackend().SetText(m_hWnd, text);
}

void CWnd::SetDlgItemText(int id, LPCSTR text) {
    if (m_hWnd) CurrentBackend().SetControlText(m_hWnd, id, text);
}

// Returns the icon that was set before, or null when there is no window, since SendMessage then
// answers 0.
HICON CWnd::SetIcon(HICON icon, BOOL bigIcon) {
    return reinterpret_cast<HICON>(
        SendMessage(WM_SETICON, bigIcon ? ICON_BIG : ICON_SMALL, reinterpret_cast<LPARAM>(icon)));
}

LRESULT CWnd::SendMessage(UINT message, WPARAM wParam, LPARAM lParam) {
    return m_hWnd ? CurrentBackend().SendWindowMessage(m_hWnd, message, wParam, lParam) : 0;
}

BOOL CWnd::IsIconic() const { return m_hWnd && CurrentBackend().IsMinimized(m_hWnd); }

void CWnd::GetClientRect(RECT* rect) const { *rect = m_hWnd ? CurrentBackend().ClientRect(m_hWnd) : RECT{0, 0, 0, 0}; }

void CWnd::CenterWindow() {
    if (m_hWnd) CurrentBackend().CenterOnWorkArea(m_hWnd);
}

// Building and at once destroying the context opens and closes the painting, so the paint request
// is answered although nothing is drawn.
void CWnd::OnPaint() { CPaintDC dc(this); }

// With no window or no context to be had, m_hDC stays null; DrawIcon then returns FALSE and the
// destructor has nothing to end.
CPaintDC::CPaintDC(CWnd* window)
    : m_window(window), m_hDC(window->m_hWnd ? CurrentBackend().BeginPaint(window->m_hWnd) : nullptr) {}

CPaintDC::~CPaintDC() {
    // Reads the handle from the window again, so the window object must outlive the context and
    // keep the same handle meanwhile.
    if (m_hDC) CurrentBackend().EndPaint(m_window->m_hWnd, m_hDC);
}

BOOL CPaintDC::DrawIcon(int x, int y, HICON icon) {
    return m_hDC && icon && CurrentBackend().DrawIcon(m_hDC, x, y, icon);
}

// --- Dialogs ---------------------------------------------------------------------------------

CDialog::CDialog(UINT templateId, CWnd* parent)
    : m_nIDHelp(templateId), m_pParentWnd(parent), m_templateId(templateId) {}

CDialog::~CDialog() = default;

BOOL CDialog::OnInitDialog() { return TRUE; }

// Blocks until the dialog has ended. A parent that is absent or has no window leaves the dialog
// without an owner.
INT_PTR CDialog::DoModal() {
    return CurrentBackend().RunModalDialog(*this, m_pParentWnd ? m_pParentWnd->GetSafeHwnd() : nullptr);
}

// The result passed here becomes the return value of DoModal.
void CDialog::EndDialog(int result) { CurrentBackend().EndModalDialog(*this, result); }

// The dialog's own tables come first, and only a command they do not handle reaches the
// application. This is how an application's command entry also serves an open dialog.
BOOL CDialog::OnCmdMsg(UINT id) {
    if (CWnd::OnCmdMsg(id)) return TRUE;
    CWinApp* app = AfxGetApp();
    return app ? app->OnCmdMsg(id) : FALSE;
}

void CDialog::OnOK() { EndDialog(IDOK); }

void CDialog::OnCancel() { EndDialog(IDCANCEL); }

// --- The application -------------------------------------------------------------------------

CWinApp::CWinApp(LPCSTR appName) {
    if (appName) {
        m_appName = appName;
        // Points into m_appName, so the pointer must be taken again whenever that string changes.
        // Without a name it stays as it was, and SetModulePath fills it in from the module's name.
        m_pszAppName = m_appName.c_str();
    }
    if (!g_app) g_app = this;  // the first one built is the application
}

CWinApp::~CWinApp() {
    // Destroying a second application object must not unregister the first.
    if (g_app == this) g_app = nullptr;
}

void CWinApp::SetModulePath(const std::string& modulePath) {
    m_exeName = WithoutExtension(FileName(modulePath));
    m_pszExeName = m_exeName.c_str();
    // A name given to the constructor takes precedence over the module's file name.
    if (!m_pszAppName) {
        m_appName = m_exeName;
        m_pszAppName = m_appName.c_str();
    }
    const std::size_t nameStart = modulePath.size() - FileName(modulePath).size();
    const std::size_t dot = modulePath.find_last_of('.');
    // "/opt/view.exe" gives "/opt/view.HLP". In "/opt/tool.d/view" the last dot is at 9, before
    // the name at 12, so the path is kept whole and becomes "/opt/tool.d/view.HLP".
    m_helpFilePath = (dot == std::string::npos || dot <= nameStart ? modulePath : modulePath.substr(0, dot)) + ".HLP";
    m_pszHelpFilePath = m_helpFilePath.c_str();
}

BOOL CWinApp::InitInstance() { return TRUE; }

int CWinApp::ExitInstance() { return 0; }

void CWinApp::SetRegistryKey(LPCSTR key) {
    m_registryKey = key ? key : "";
    m_pszRegistryKey = m_registryKey.c_str();
}

HICON CWinApp::LoadIcon(UINT id) const { return CurrentBackend().LoadIconResource(id); }

int CWinApp::DoMessageBox(LPCSTR prompt, UINT type, UINT) {
    const UINT buttons = type & MB_TYPEMASK;
    // A box with only OK, or OK and Cancel, gets the exclamation icon when the caller named none;
    // an icon already chosen and other button sets are left alone.
    if ((type & MB_ICONMASK) == 0 && (buttons == MB_OK || buttons == MB_OKCANCEL)) type |= MB_ICONEXCLAMATION;
    const HWND owner = m_pMainWnd ? m_pMainWnd->GetSafeHwnd() : nullptr;
    return CurrentBackend().ShowMessageBox(owner, prompt, m_pszAppName ? m_pszAppName : "", type);
}

void CWinApp::OnHelp() {
    // Without a main window the help context is 0.
    const DWORD context = m_pMainWnd ? m_pMainWnd->GetHelpContext() : 0;
    WinHelp(context, HELP_CONTEXT);
}

void CWinApp::WinHelp(DWORD_PTR data, UINT command) {
    const HWND owner = m_pMainWnd ? m_pMainWnd->GetSafeHwnd() : nullptr;
    // The path is empty until SetModulePath has run. A failure is reported to the user here, as
    // the caller gets no result.
    if (!CurrentBackend().ShowHelp(owner, m_pszHelpFilePath ? m_pszHelpFilePath : "", command, data))
        AfxMessageBox(InNarrowEncoding(kAfxFailedToLaunchHelp).text);
}

// Counts nested requests: positive begins one, negative ends one, and zero shows the wait cursor
// again while one is open. For +1, +1, -1, -1 only the first call sets the cursor and only the
// last restores it.
void CWinApp::DoWaitCursor(int code) {
    quorvel::dialog_framework::Backend& backend = CurrentBackend();
    if (code > 0) {
        if (m_waitCursorCount++ == 0)
            m_waitCursorRestore = backend.SetCursor(backend.LoadStandardCursor(StandardCursor::Wait));
    } else if (code < 0) {
        // Testing the count first ignores an end without a beginning, so it cannot go below zero
        // and upset the next pair.
        if (m_waitCursorCount > 0 && --m_waitCursorCount == 0)
            backend.SetCursor(m_waitCursorRestore ? m_waitCursorRestore
                                                  : backend.LoadStandardCursor(StandardCursor::Arrow));
    } else if (m_waitCursorCount > 0) {
        // Something else may have changed the cursor meanwhile. The saved cursor is not touched,
        // so the final restore still returns to the one before the wait.
        backend.SetCursor(backend.LoadStandardCursor(StandardCursor::Wait));
    }
}

CWinApp* AfxGetApp() { return g_app; }

LPCSTR AfxGetAppName() { return g_app ? g_app->m_pszAppName : nullptr; }

// With no application object the box has no owner and an empty caption, and the type goes through
// unchanged, without the default icon that DoMessageBox adds.
int AfxMessageBox(LPCSTR text, UINT type, UINT idHelp) {
    if (g_app) return g_app->DoMessageBox(text, type, idHelp);
    return CurrentBackend().ShowMessageBox(nullptr, text, "", type);
}

// Unwinds to AtMessageEdge when thrown inside a handler that runs through it.
void AfxThrowMemoryException() { throw std::bad_alloc(); }

// --- Delivery from the backend ---------------------------------------------------------------

namespace {

// Runs one handler and turns running out of memory into a message box, so that the exception does
// not unwind into the backend's own code. Other exceptions pass through.
template <typename Handler>
void AtMessageEdge(Handler&& handler) {
    try {
        handler();
    } catch (const std::bad_alloc&) {
        AfxMessageBox(InNarrowEncoding(kAfxMemoryException).text, MB_ICONEXCLAMATION | MB_SYSTEMMODAL);
    }
}

}  // namespace

namespace quorvel::dialog_framework {

void FrameworkAccess::Command(CCmdTarget& target, UINT id) {
    AtMessageEdge([&] { target.OnCmdMsg(id); });
}

void FrameworkAccess::Paint(CWnd& window) {
    AtMessageEdge([&] {
        // A table entry takes precedence; OnPaint is the fallback for a window whose tables have
        // no Paint entry.
        const MessageMapEntry* entry = window.FindMessageEntry(MessageKind::Paint, 0);
        if (entry)
            (window.*entry->action)();
        else
            window.OnPaint();
    });
}

HCURSOR FrameworkAccess::QueryDragIcon(CWnd& window) {
    const MessageMapEntry* entry = window.FindMessageEntry(MessageKind::QueryDragIcon, 0);
    // This kind of entry uses the query member, which returns a cursor, where commands and
    // painting use action.
    return entry ? (window.*entry->query)() : window.OnQueryDragIcon();
}

BOOL FrameworkAccess::InitDialog(CDialog& dialog) {
    // Keeps this value if OnInitDialog runs out of memory, so the backend then goes on as after a
    // TRUE.
    BOOL result = TRUE;
    AtMessageEdge([&] { result = dialog.OnInitDialog(); });
    return result;
}

}  // namespace quorvel::dialog_framework
