// The window-system-independent part of the dialog framework: message tables, command routing,
// the application object and its message box, wait cursor and help.
#include "dialog_framework/Framework.h"

#include "dialog_framework/Backend.h"
#include "dialog_framework/FrameworkAccess.h"

#include <new>

const char* const kAfxFailedToLaunchHelp = "Die Hilfe konnte nicht aufgerufen werden.";
const char* const kAfxMemoryException = "Nicht genügend Speicher.";

namespace {

CWinApp* g_app = nullptr;
CShellManager* g_shellManager = nullptr;
const CRuntimeClass* g_visualManager = nullptr;

const MessageMapEntry kNoEntries[] = {{MessageKind::End, 0, nullptr, nullptr}};

// The module's file name without directory; the name without its last extension.
std::string FileName(const std::string& path) {
    const std::size_t slash = path.find_last_of("/\\");
    return slash == std::string::npos ? path : path.substr(slash + 1);
}
std::string WithoutExtension(const std::string& name) {
    const std::size_t dot = name.find_last_of('.');
    return dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
}

}  // namespace

// --- Message tables --------------------------------------------------------------------------

const MessageMap* CCmdTarget::GetThisMessageMap() {
    static const MessageMap map = {nullptr, kNoEntries};
    return &map;
}

const MessageMap* CCmdTarget::GetMessageMap() const { return GetThisMessageMap(); }

const MessageMapEntry* CCmdTarget::FindMessageEntry(MessageKind kind, UINT id) const {
    for (const MessageMap* map = GetMessageMap(); map; map = map->base ? map->base() : nullptr) {
        for (const MessageMapEntry* entry = map->entries; entry->kind != MessageKind::End; ++entry) {
            if (entry->kind == kind && (kind != MessageKind::Command || entry->id == id)) return entry;
        }
    }
    return nullptr;
}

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

// --- Dialogs ---------------------------------------------------------------------------------

BOOL CDialog::OnCmdMsg(UINT id) {
    if (CWnd::OnCmdMsg(id)) return TRUE;
    CWinApp* app = AfxGetApp();
    return app ? app->OnCmdMsg(id) : FALSE;
}

void CDialog::OnOK() {
    if (!UpdateData(TRUE)) return;
    EndDialog(IDOK);
}

void CDialog::OnCancel() { EndDialog(IDCANCEL); }

void CDialog::DoDataExchange(CDataExchange*) {}

BOOL CDialog::UpdateData(BOOL saveAndValidate) {
    CDataExchange exchange{saveAndValidate};
    DoDataExchange(&exchange);
    return TRUE;
}

// --- The application -------------------------------------------------------------------------

CWinApp::CWinApp(LPCSTR appName) {
    if (appName) {
        m_appName = appName;
        m_pszAppName = m_appName.c_str();
    }
    if (!g_app) g_app = this;  // the first one built is the application
}

CWinApp::~CWinApp() {
    if (g_app == this) g_app = nullptr;
}

void CWinApp::SetModulePath(const std::string& modulePath) {
    m_exeName = WithoutExtension(FileName(modulePath));
    m_pszExeName = m_exeName.c_str();
    if (!m_pszAppName) {
        m_appName = m_exeName;
        m_pszAppName = m_appName.c_str();
    }
    const std::size_t nameStart = modulePath.size() - FileName(modulePath).size();
    const std::size_t dot = modulePath.find_last_of('.');
    m_helpFilePath = (dot == std::string::npos || dot <= nameStart ? modulePath : modulePath.substr(0, dot)) + ".HLP";
    m_pszHelpFilePath = m_helpFilePath.c_str();
}

BOOL CWinApp::InitInstance() { return TRUE; }

int CWinApp::ExitInstance() { return 0; }

void CWinApp::SetRegistryKey(LPCSTR key) {
    m_registryKey = key ? key : "";
    m_pszRegistryKey = m_registryKey.c_str();
    m_pszProfileName = m_pszAppName;
}

int CWinApp::DoMessageBox(LPCSTR prompt, UINT type, UINT) {
    const UINT buttons = type & MB_TYPEMASK;
    if ((type & MB_ICONMASK) == 0 && (buttons == MB_OK || buttons == MB_OKCANCEL)) type |= MB_ICONEXCLAMATION;
    const HWND owner = m_pMainWnd ? m_pMainWnd->GetSafeHwnd() : nullptr;
    return MessageBoxA(owner, prompt, m_pszAppName ? m_pszAppName : "", type);
}

void CWinApp::OnHelp() {
    const DWORD context = m_pMainWnd ? m_pMainWnd->GetHelpContext() : 0;
    WinHelp(context, HELP_CONTEXT);
}

void CWinApp::WinHelp(DWORD_PTR data, UINT command) {
    const HWND owner = m_pMainWnd ? m_pMainWnd->GetSafeHwnd() : nullptr;
    if (!::WinHelpA(owner, m_pszHelpFilePath ? m_pszHelpFilePath : "", command, data))
        AfxMessageBox(kAfxFailedToLaunchHelp);
}

void CWinApp::DoWaitCursor(int code) {
    if (code > 0) {
        if (m_waitCursorCount++ == 0) m_waitCursorRestore = SetCursor(LoadCursorA(nullptr, IDC_WAIT));
    } else if (code < 0) {
        if (m_waitCursorCount > 0 && --m_waitCursorCount == 0)
            SetCursor(m_waitCursorRestore ? m_waitCursorRestore : LoadCursorA(nullptr, IDC_ARROW));
    } else if (m_waitCursorCount > 0) {
        SetCursor(LoadCursorA(nullptr, IDC_WAIT));
    }
}

CWinApp* AfxGetApp() { return g_app; }

LPCSTR AfxGetAppName() { return g_app ? g_app->m_pszAppName : nullptr; }

int AfxMessageBox(LPCSTR text, UINT type, UINT idHelp) {
    if (g_app) return g_app->DoMessageBox(text, type, idHelp);
    return MessageBoxA(nullptr, text, "", type);
}

void AfxThrowMemoryException() { throw std::bad_alloc(); }

// --- Shell and look --------------------------------------------------------------------------

CShellManager::CShellManager() { g_shellManager = this; }
CShellManager::~CShellManager() {
    if (g_shellManager == this) g_shellManager = nullptr;
}
CShellManager* CShellManager::Current() { return g_shellManager; }

const CRuntimeClass CMFCVisualManager::classCMFCVisualManager = {"CMFCVisualManager"};
const CRuntimeClass CMFCVisualManagerWindows::classCMFCVisualManagerWindows = {"CMFCVisualManagerWindows"};

void CMFCVisualManager::SetDefaultManager(const CRuntimeClass* manager) { g_visualManager = manager; }
const CRuntimeClass* CMFCVisualManager::GetDefaultManager() { return g_visualManager; }

// --- Delivery from the backend ---------------------------------------------------------------

namespace {

template <typename Handler>
void AtMessageEdge(Handler&& handler) {
    try {
        handler();
    } catch (const std::bad_alloc&) {
        AfxMessageBox(kAfxMemoryException, MB_ICONEXCLAMATION | MB_SYSTEMMODAL);
    }
}

}  // namespace

void FrameworkAccess::Command(CCmdTarget& target, UINT id) {
    AtMessageEdge([&] { target.OnCmdMsg(id); });
}

void FrameworkAccess::Paint(CWnd& window) {
    AtMessageEdge([&] {
        const MessageMapEntry* entry = window.FindMessageEntry(MessageKind::Paint, 0);
        if (entry)
            (window.*entry->action)();
        else
            window.OnPaint();
    });
}

HCURSOR FrameworkAccess::QueryDragIcon(CWnd& window) {
    const MessageMapEntry* entry = window.FindMessageEntry(MessageKind::QueryDragIcon, 0);
    return entry ? (window.*entry->query)() : window.OnQueryDragIcon();
}

BOOL FrameworkAccess::InitDialog(CDialog& dialog) {
    BOOL result = TRUE;
    AtMessageEdge([&] { result = dialog.OnInitDialog(); });
    return result;
}
