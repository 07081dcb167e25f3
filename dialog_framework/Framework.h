// The dialog framework the application is written against: an application object with a
// start-up hook, modal dialogs built from templates held as data, message tables that bind
// window messages and control commands to member handlers, and the few helpers around them
// (paint context, wait cursor, message box). Its classes and functions keep the names and the
// shape of the classic Windows framework, in the global namespace as there, so an application
// reads the way that framework's applications do; the framework's own parts are in
// quorvel::dialog_framework. What touches windows goes through the installed backend
// (dialog_framework/Backend.h), which dialog_framework/qt or dialog_framework/win32 provides.
#pragma once

#include "dialog_framework/WinApi.h"
#include "dialog_framework/WinTypes.h"

#include <string>

// The framework's narrow string: bytes in the system's narrow encoding.
using CStringA = std::string;

class CCmdTarget;
class CWnd;

// --- Message tables --------------------------------------------------------------------------

using AFX_PMSG = void (CCmdTarget::*)();
using AFX_PMSG_QUERYICON = HCURSOR (CCmdTarget::*)();

namespace quorvel::dialog_framework {

enum class MessageKind {
    End,            // closes a table
    Paint,          // the window needs painting
    QueryDragIcon,  // which cursor to show while the minimised window is dragged
    Command,        // a command id: a menu entry, an accelerator, or a button click
};

struct MessageMapEntry {
    MessageKind kind;
    UINT id;  // the command or control id; 0 for window messages
    AFX_PMSG action;
    AFX_PMSG_QUERYICON query;
};

struct MessageMap {
    const MessageMap* (*base)();  // the base class's table, searched after this one
    const MessageMapEntry* entries;
};

// Lets a backend deliver what the window system reports to the framework's objects.
class FrameworkAccess;

}  // namespace quorvel::dialog_framework

#define DECLARE_MESSAGE_MAP()                                                  \
protected:                                                                     \
    static const ::quorvel::dialog_framework::MessageMap* GetThisMessageMap(); \
    const ::quorvel::dialog_framework::MessageMap* GetMessageMap() const override;

#define BEGIN_MESSAGE_MAP(theClass, baseClass)                                                                     \
    const ::quorvel::dialog_framework::MessageMap* theClass::GetMessageMap() const { return GetThisMessageMap(); } \
    const ::quorvel::dialog_framework::MessageMap* theClass::GetThisMessageMap() {                                 \
        using ThisClass [[maybe_unused]] = theClass;                                                               \
        using TheBaseClass = baseClass;                                                                            \
        using ::quorvel::dialog_framework::MessageKind;                                                            \
        static const ::quorvel::dialog_framework::MessageMapEntry entries[] = {
#define END_MESSAGE_MAP()                                                                                   \
    { MessageKind::End, 0, nullptr, nullptr }                                                               \
    }                                                                                                       \
    ;                                                                                                       \
    static const ::quorvel::dialog_framework::MessageMap map = {&TheBaseClass::GetThisMessageMap, entries}; \
    return &map;                                                                                            \
    }

#define ON_WM_PAINT() {MessageKind::Paint, 0, static_cast<AFX_PMSG>(&ThisClass::OnPaint), nullptr},
#define ON_WM_QUERYDRAGICON() \
    {MessageKind::QueryDragIcon, 0, nullptr, static_cast<AFX_PMSG_QUERYICON>(&ThisClass::OnQueryDragIcon)},
#define ON_COMMAND(id, handler) {MessageKind::Command, static_cast<UINT>(id), static_cast<AFX_PMSG>(handler), nullptr},
#define ON_BN_CLICKED(id, handler) ON_COMMAND(id, handler)

// The framework's own command ids.
constexpr UINT ID_HELP = 0xE146;  // 57670: F1
// Help contexts of dialogs are this base plus the template id.
constexpr DWORD HID_BASE_RESOURCE = 0x00020000;

// Anything that takes commands through a message table.
class CCmdTarget {
public:
    virtual ~CCmdTarget() = default;

    // Runs the handler that this object's tables bind to command `id`. FALSE when none does.
    virtual BOOL OnCmdMsg(UINT id);

protected:
    static const quorvel::dialog_framework::MessageMap* GetThisMessageMap();
    virtual const quorvel::dialog_framework::MessageMap* GetMessageMap() const;

    // The first entry of kind `kind` (and `id`, for commands), searching this class's table
    // before its bases'.
    const quorvel::dialog_framework::MessageMapEntry* FindMessageEntry(quorvel::dialog_framework::MessageKind kind,
                                                                       UINT id) const;

    friend class quorvel::dialog_framework::FrameworkAccess;
};

// --- Windows ---------------------------------------------------------------------------------

class CRect : public RECT {
public:
    CRect() : RECT{0, 0, 0, 0} {}
    CRect(long l, long t, long r, long b) : RECT{l, t, r, b} {}
    int Width() const { return static_cast<int>(right - left); }
    int Height() const { return static_cast<int>(bottom - top); }
};

// On Windows the system's headers rename SetWindowText, SetDlgItemText, SendMessage (and
// CWinApp's LoadIcon and WinHelp) to their A variants, in these declarations as anywhere else.
class CWnd : public CCmdTarget {
public:
    HWND m_hWnd = nullptr;

    HWND GetSafeHwnd() const { return m_hWnd; }
    void SetWindowText(LPCSTR text);
    void SetDlgItemText(int id, LPCSTR text);
    // Gives the window its large (TRUE) or small (FALSE) icon; returns the one it had.
    HICON SetIcon(HICON icon, BOOL bigIcon);
    LRESULT SendMessage(UINT message, WPARAM wParam = 0, LPARAM lParam = 0);
    BOOL IsIconic() const;
    void GetClientRect(RECT* rect) const;
    // Centres the window on the work area of its screen.
    void CenterWindow();

    // The help context F1 asks for while this window is active.
    virtual DWORD GetHelpContext() const { return 0; }

protected:
    // Default handling of the window messages a table may bind.
    void OnPaint();
    HCURSOR OnQueryDragIcon() { return nullptr; }

    DECLARE_MESSAGE_MAP()
    friend class quorvel::dialog_framework::FrameworkAccess;
};

// A painting context for the window's client area, valid while the window handles paint.
class CPaintDC {
public:
    explicit CPaintDC(CWnd* window);
    ~CPaintDC();
    CPaintDC(const CPaintDC&) = delete;
    CPaintDC& operator=(const CPaintDC&) = delete;

    HDC GetSafeHdc() const { return m_hDC; }
    // Draws `icon` at its system size (SM_CXICON × SM_CYICON) with its top-left at (x, y).
    BOOL DrawIcon(int x, int y, HICON icon);

private:
    CWnd* m_window;
    HDC m_hDC;
};

// --- Dialogs ---------------------------------------------------------------------------------

class CDialog : public CWnd {
public:
    explicit CDialog(UINT templateId, CWnd* parent = nullptr);
    ~CDialog() override;

    // Builds the window from the template, runs OnInitDialog, centres the window on the work
    // area unless OnInitDialog moved it, shows it and takes its messages until EndDialog.
    // Returns EndDialog's result, or -1 when the template does not exist.
    virtual INT_PTR DoModal();
    void EndDialog(int result);

    // FALSE: the handler has set the focus itself; TRUE: it goes to the first tab stop.
    virtual BOOL OnInitDialog();

    DWORD GetHelpContext() const override { return HID_BASE_RESOURCE + m_nIDHelp; }
    // After the dialog's own tables, commands go to the application's.
    BOOL OnCmdMsg(UINT id) override;

    UINT GetTemplateId() const { return m_templateId; }

protected:
    virtual void OnOK();      // IDOK, e.g. Enter without a default button: ends the dialog
    virtual void OnCancel();  // IDCANCEL: Escape, the close box, Alt+F4

    UINT m_nIDHelp;
    CWnd* m_pParentWnd;

    DECLARE_MESSAGE_MAP()

private:
    UINT m_templateId;
    friend class quorvel::dialog_framework::FrameworkAccess;
};

// The extended dialog: the same dialog with the framework's extended look, which this
// framework draws as the plain one.
class CDialogEx : public CDialog {
public:
    using CDialog::CDialog;

protected:
    DECLARE_MESSAGE_MAP()
};

// --- The application -------------------------------------------------------------------------

class CWinApp : public CCmdTarget {
public:
    // The one application object; built before start-up, usually as a global.
    explicit CWinApp(LPCSTR appName = nullptr);
    ~CWinApp() override;
    CWinApp(const CWinApp&) = delete;
    CWinApp& operator=(const CWinApp&) = delete;

    // Start-up. TRUE runs the application's message loop, FALSE ends the process.
    virtual BOOL InitInstance();
    virtual int ExitInstance();

    // The application's message box: captioned with the application's name, over the main
    // window; an OK or OK/Cancel box without an icon of its own gets the warning icon.
    virtual int DoMessageBox(LPCSTR prompt, UINT type, UINT idPrompt);
    // Asks the help engine for `data` from m_pszHelpFilePath; tells the user when it cannot.
    virtual void WinHelp(DWORD_PTR data, UINT command = HELP_CONTEXT);
    // 1: show the wait cursor, -1: take it back (calls nest), 0: show it again.
    virtual void DoWaitCursor(int code);

    // The icon resource `id` at the system's large icon size; nullptr when it does not exist.
    // It stays valid until the process ends.
    HICON LoadIcon(UINT id) const;
    // The registry key under which the framework would keep the application's settings.
    void SetRegistryKey(LPCSTR key);

    LPCSTR m_pszAppName = nullptr;       // the executable's name without its extension
    LPCSTR m_pszExeName = nullptr;       // the same
    LPCSTR m_pszHelpFilePath = nullptr;  // the executable's path with the extension ".HLP"
    LPCSTR m_pszRegistryKey = nullptr;
    CWnd* m_pMainWnd = nullptr;

    // Names the application after its executable, before InitInstance (the framework's own
    // start-up does this; the names are kept where the constructor was given none).
    void SetModulePath(const std::string& modulePath);

    // The framework's help command: help for the active window's context.
    void OnHelp();

protected:
    DECLARE_MESSAGE_MAP()

private:
    std::string m_appName;
    std::string m_exeName;
    std::string m_helpFilePath;
    std::string m_registryKey;
    int m_waitCursorCount = 0;
    HCURSOR m_waitCursorRestore = nullptr;
};

CWinApp* AfxGetApp();
LPCSTR AfxGetAppName();
// The application's message box (CWinApp::DoMessageBox); returns the button chosen.
int AfxMessageBox(LPCSTR text, UINT type = MB_OK, UINT idHelp = 0);
// Ends the current message handler; the framework reports it as out of memory and goes on.
[[noreturn]] void AfxThrowMemoryException();

// The process entry of a framework application, defined by the backend: sets up the window
// system, installs the backend, names the application object after the executable and runs it
// (quorvel::dialog_framework::RunApplication). The arguments are ignored, by the window system
// too.
int AfxWinMain(int argc, char** argv);

// Shows the wait cursor for the life of the object.
class CWaitCursor {
public:
    CWaitCursor() { AfxGetApp()->DoWaitCursor(1); }
    ~CWaitCursor() { AfxGetApp()->DoWaitCursor(-1); }
    CWaitCursor(const CWaitCursor&) = delete;
    CWaitCursor& operator=(const CWaitCursor&) = delete;
    void Restore() { AfxGetApp()->DoWaitCursor(0); }
};

// --- Shell and look --------------------------------------------------------------------------

// Serves the classic framework's shell-aware controls; this framework has none, so an
// application's shell manager holds nothing.
class CShellManager {};

struct CRuntimeClass {};
#define RUNTIME_CLASS(class_name) (&class_name::class##class_name)

// Draws the classic framework's own controls. This framework draws none: every window has the
// plain, unthemed look, whichever manager the application chooses.
class CMFCVisualManager {
public:
    static void SetDefaultManager(const CRuntimeClass*) {}
};

class CMFCVisualManagerWindows : public CMFCVisualManager {
public:
    static constexpr CRuntimeClass classCMFCVisualManagerWindows{};
};
