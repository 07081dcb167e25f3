// The Win32 backend's services, its message loop, and the framework's start-up on Windows:
// message box, cursors, help, system metrics and icons are the system's own.
#include "dialog_framework/Backend.h"
#include "dialog_framework/Framework.h"
#include "dialog_framework/win32/Win32Backend.h"

#include <string>

namespace quorvel::dialog_framework::win32 {
namespace {

// The path of the running executable, in the system's code page.
std::string ModuleFilePath() {
    std::string path(MAX_PATH, '\0');
    for (;;) {
        const DWORD length = GetModuleFileNameA(nullptr, path.data(), static_cast<DWORD>(path.size()));
        if (length == 0) return {};
        if (length < path.size()) {
            path.resize(length);
            return path;
        }
        path.resize(path.size() * 2);  // cut short: try again with more room
    }
}

}  // namespace

HICON Win32Backend::LoadIconResource(UINT id) {
    // The system's large icon size, shared and kept by the system for the life of the process.
    return ::LoadIconA(GetModuleHandleA(nullptr), MAKEINTRESOURCEA(id));
}

int Win32Backend::ShowMessageBox(HWND owner, LPCSTR text, LPCSTR caption, UINT type) {
    return ::MessageBoxA(owner, text, caption, type);
}

HCURSOR Win32Backend::LoadStandardCursor(StandardCursor which) {
    return ::LoadCursorA(nullptr, which == StandardCursor::Wait ? IDC_WAIT : IDC_ARROW);
}

HCURSOR Win32Backend::SetCursor(HCURSOR cursor) { return ::SetCursor(cursor); }

BOOL Win32Backend::ShowHelp(HWND owner, LPCSTR helpFile, UINT command, ULONG_PTR data) {
    return ::WinHelpA(owner, helpFile, command, data);
}

int Win32Backend::SystemMetric(int index) { return ::GetSystemMetrics(index); }

int Win32Backend::RunMessageLoop() {
    // Until WM_QUIT.
    MSG message;
    while (GetMessageA(&message, nullptr, 0, 0) > 0) {
        TranslateMessage(&message);
        DispatchMessageA(&message);
    }
    return static_cast<int>(message.wParam);
}

}  // namespace quorvel::dialog_framework::win32

int AfxWinMain(int, char**) {
    CWinApp* app = AfxGetApp();
    if (!app) return 1;
    static quorvel::dialog_framework::win32::Win32Backend backend;
    quorvel::dialog_framework::InstallBackend(&backend);
    // The command line is not read.
    app->SetModulePath(quorvel::dialog_framework::win32::ModuleFilePath());
    return quorvel::dialog_framework::RunApplication(*app);
}
