// The framework's start-up and resources on Windows. Message box, cursors, help and system
// metrics need nothing here: the application calls the system's own MessageBoxA, SetCursor,
// LoadCursorA, WinHelpA and GetSystemMetrics.
#include "dialog_framework/Backend.h"
#include "dialog_framework/Framework.h"

#include <string>

// Windows names its A and W variants through macros: LoadIcon here is the member LoadIconA.
HICON CWinApp::LoadIcon(UINT id) const {
    // The system's large icon size, shared and kept by the system for the life of the process.
    return ::LoadIconA(GetModuleHandleA(nullptr), MAKEINTRESOURCEA(id));
}

namespace backend {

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

}  // namespace backend

int AfxWinMain(int, char**) {
    CWinApp* app = AfxGetApp();
    if (!app) return 1;
    // The command line is not read.
    app->SetModulePath(backend::ModuleFilePath());
    // The process ends when start-up returns FALSE; a TRUE runs the message loop until
    // WM_QUIT.
    int exitCode = 0;
    if (app->InitInstance()) {
        MSG message;
        while (GetMessageA(&message, nullptr, 0, 0) > 0) {
            TranslateMessage(&message);
            DispatchMessageA(&message);
        }
        exitCode = static_cast<int>(message.wParam);
    }
    const int exitInstanceCode = app->ExitInstance();
    return exitCode ? exitCode : exitInstanceCode;
}
