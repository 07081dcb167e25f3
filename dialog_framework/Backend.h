// The seam between the dialog framework and a window system. Everything of the framework that
// touches windows, the message box, the cursor, the help engine and the icon resources goes
// through the one Backend that start-up installs; each backend (dialog_framework/qt,
// dialog_framework/win32) implements this interface and installs itself. So the framework's
// own code (Framework.cpp, FileOpen.cpp, WinApi.cpp) calls no backend function by name, and a
// backend uses the framework only through its headers and FrameworkAccess: the arrows run from
// the backends to the framework, never back. Not for application code.
#pragma once

#include "dialog_framework/WinTypes.h"

#include <optional>
#include <string>

class CDialog;
class CWinApp;
#ifndef _WIN32
struct OPENFILENAMEA;
#endif

namespace quorvel::dialog_framework {

#ifndef _WIN32
struct FileOpenRequest;
#endif

enum class StandardCursor { Arrow, Wait };

// What a window-system backend provides. The framework calls it on the thread that runs the
// dialogs, and never with a null window handle or painting context.
class Backend {
public:
    virtual ~Backend() = default;

    // --- The application ---------------------------------------------------------------------

    // Takes the window system's messages until the application ends; the exit code. Called
    // once InitInstance has returned TRUE.
    virtual int RunMessageLoop() = 0;

    // The icon resource `id` at the system's large icon size (SM_CXICON × SM_CYICON), or
    // nullptr when the program has no such icon. The same handle each time; it stays valid
    // until the process ends.
    virtual HICON LoadIconResource(UINT id) = 0;

    // --- Services ----------------------------------------------------------------------------

    // Shows a modal message box with `text`, captioned `caption`, over `owner` (or over every
    // window of the program for MB_SYSTEMMODAL), with the buttons and icon that `type` names;
    // returns the id of the button that dismissed it (IDOK, or IDCANCEL for MB_OKCANCEL).
    virtual int ShowMessageBox(HWND owner, LPCSTR text, LPCSTR caption, UINT type) = 0;

    // One of the system's standard cursors; two calls give the same handle.
    virtual HCURSOR LoadStandardCursor(StandardCursor which) = 0;
    // Makes `cursor` the cursor of every window of the program and sees to it that the window
    // system shows it at once, even if the thread then blocks without taking messages. Returns
    // the previous cursor.
    virtual HCURSOR SetCursor(HCURSOR cursor) = 0;

    // Asks the help engine to show `data` (a help context for HELP_CONTEXT) from `helpFile`.
    // FALSE when it cannot, e.g. because the file does not exist.
    virtual BOOL ShowHelp(HWND owner, LPCSTR helpFile, UINT command, ULONG_PTR data) = 0;

    // SM_CXICON and the like, in the window system's logical pixels; 0 for an unknown index.
    virtual int SystemMetric(int index) = 0;

#ifndef _WIN32
    // The platform's file-open dialog for the decoded request (GetOpenFileNameA has checked and
    // decoded `record`): the chosen path in the file system's narrow encoding, or nothing when
    // the user cancelled. On Windows the system's own GetOpenFileNameA does all of this.
    virtual std::optional<std::string> ShowFileOpenDialog(const FileOpenRequest& request,
                                                          const OPENFILENAMEA& record) = 0;
#endif

    // --- Windows -----------------------------------------------------------------------------

    // A window's title, or the text of a control (a button's label, an edit box's contents).
    virtual void SetText(HWND window, LPCSTR text) = 0;
    // The text of the control `id` of the dialog window `dialog`; nothing when it has none.
    virtual void SetControlText(HWND dialog, int id, LPCSTR text) = 0;
    // Sends `message` to the window and returns its answer. A backend handles at least
    // WM_SETICON (lParam: the icon; answers the previous one) and WM_ICONERASEBKGND (wParam: the
    // painting context; erases the minimised window's client area with its background).
    virtual LRESULT SendWindowMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam) = 0;
    virtual BOOL IsMinimized(HWND window) = 0;
    virtual RECT ClientRect(HWND window) = 0;
    // Centres the window's frame on the work area of its screen.
    virtual void CenterOnWorkArea(HWND window) = 0;

    // A painting context for the client area while the window handles paint; nullptr when
    // none can be had. A nested call inside the window's paint handling shares the open one.
    virtual HDC BeginPaint(HWND window) = 0;
    virtual void EndPaint(HWND window, HDC context) = 0;
    // Draws `icon` at its system size with its top-left at (x, y).
    virtual BOOL DrawIcon(HDC context, int x, int y, HICON icon) = 0;

    // --- Dialogs -----------------------------------------------------------------------------

    // Runs `dialog` modally, owned by `parent` (may be null): builds its window from its
    // template (dialog.GetTemplateId(): the registered DialogTemplate, or on Windows the
    // program's DIALOGEX resource) and sets dialog.m_hWnd; runs FrameworkAccess::InitDialog and,
    // when that gives TRUE, puts the focus on the first tab stop; centres the window on its work
    // area unless OnInitDialog moved it; shows it and hands its commands, paint and drag-icon
    // requests to FrameworkAccess until EndModalDialog; then destroys the window and clears
    // dialog.m_hWnd. Returns EndModalDialog's result, or -1 when the template does not exist.
    virtual INT_PTR RunModalDialog(CDialog& dialog, HWND parent) = 0;
    // Ends the modal loop of `dialog` with `result`, also from inside its OnInitDialog; nothing
    // when it is not running.
    virtual void EndModalDialog(CDialog& dialog, int result) = 0;
};

// Makes `backend` the one the framework uses from now on. A backend's start-up (AfxWinMain, or
// qt::InitializeFramework() in a test) installs its own before any window or service is used.
void InstallBackend(Backend* backend);

// The installed backend; ends the process with a message when there is none.
Backend& CurrentBackend();

// The application's life once the backend is installed and the application named: runs its
// InitInstance, then the backend's message loop if that returned TRUE, then its ExitInstance.
// Returns the message loop's exit code, or ExitInstance's when the loop gave 0 or did not run.
int RunApplication(CWinApp& app);

}  // namespace quorvel::dialog_framework
