// quorvel_window_probe: prints the visible top-level windows of the desktop it runs on, one per
// line, with their controls, so that a script driving the dialog with synthetic keys can see
// what came up without reading pixels:
//
//   window <class> "<caption>"
//     control <id> <class> "<text>" [focus]
//
// The dialog scenarios (scripts/dialog-windows.sh) run it under Wine beside Quorvel.exe.
#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <string>

namespace {

std::string TextOf(HWND window) {
    // WM_GETTEXT reaches into another process's controls, where GetWindowText does not.
    char text[1024] = "";
    DWORD_PTR length = 0;
    SendMessageTimeoutA(window, WM_GETTEXT, sizeof text, reinterpret_cast<LPARAM>(text), SMTO_ABORTIFHUNG, 2000,
                        &length);
    std::string result(text);
    for (char& c : result)
        if (c == '\n' || c == '\r') c = ' ';
    return result;
}

std::string ClassOf(HWND window) {
    char name[256] = "";
    GetClassNameA(window, name, sizeof name);
    return name;
}

HWND g_focus = nullptr;

BOOL CALLBACK PrintControl(HWND control, LPARAM) {
    std::printf("  control %d %s \"%s\"%s\n", GetDlgCtrlID(control), ClassOf(control).c_str(),
                TextOf(control).c_str(), control == g_focus ? " focus" : "");
    return TRUE;
}

BOOL CALLBACK PrintWindow(HWND window, LPARAM) {
    if (!IsWindowVisible(window)) return TRUE;
    // The focus of the thread that owns the window.
    GUITHREADINFO info;
    info.cbSize = sizeof info;
    g_focus = GetGUIThreadInfo(GetWindowThreadProcessId(window, nullptr), &info) ? info.hwndFocus : nullptr;
    std::printf("window %s \"%s\"\n", ClassOf(window).c_str(), TextOf(window).c_str());
    EnumChildWindows(window, PrintControl, 0);
    return TRUE;
}

}  // namespace

int main() {
    _setmode(_fileno(stdout), _O_BINARY);  // LF line ends, as a script reads them
    EnumWindows(PrintWindow, 0);
    std::fflush(stdout);
    return 0;
}
