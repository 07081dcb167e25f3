// quorvel_window_probe: prints the visible top-level windows of the desktop it runs on, one per
// line, with their controls, so that a script driving the dialog with synthetic keys can see
// what came up without reading pixels:
//
//   window <class> "<caption>"
//     control <id> <class> "<text>" [focus]
//     control <id> Static "<text>" extent <text width> of <control width> in "<face>"
//
// A static text's extent is its text's width (GetTextExtentPoint32) in the font the control
// draws with, against the width of its client area: a text wider than that is cut.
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

// The font a control of another process draws with: its WM_GETFONT handle names it; the same
// font is made here from its description, as a font handle belongs to the process that made it.
HFONT FontOf(HWND control, LOGFONTA& description) {
    DWORD_PTR handle = 0;
    SendMessageTimeoutA(control, WM_GETFONT, 0, 0, SMTO_ABORTIFHUNG, 2000, &handle);
    description = LOGFONTA{};
    if (handle && GetObjectA(reinterpret_cast<HFONT>(handle), sizeof description, &description) == sizeof description)
        return CreateFontIndirectA(&description);
    // Not readable from here: the dialog font as the dialog manager makes it from the template.
    HDC screen = GetDC(nullptr);
    description.lfHeight = -MulDiv(8, GetDeviceCaps(screen, LOGPIXELSY), 72);
    ReleaseDC(nullptr, screen);
    description.lfCharSet = DEFAULT_CHARSET;
    lstrcpynA(description.lfFaceName, "MS Shell Dlg", LF_FACESIZE);
    return CreateFontIndirectA(&description);
}

std::string ExtentOf(HWND control, const std::string& text) {
    LOGFONTA asked;
    HFONT font = FontOf(control, asked);
    HDC context = GetDC(control);
    HGDIOBJ previous = SelectObject(context, font);
    SIZE extent{};
    GetTextExtentPoint32A(context, text.c_str(), static_cast<int>(text.size()), &extent);
    char face[LF_FACESIZE] = "";
    GetTextFaceA(context, sizeof face, face);
    SelectObject(context, previous);
    ReleaseDC(control, context);
    DeleteObject(font);
    RECT client{};
    GetClientRect(control, &client);
    char line[200];
    std::snprintf(line, sizeof line, " extent %ld of %ld in \"%s\" (asked for \"%s\", %ld)", static_cast<long>(extent.cx),
                  static_cast<long>(client.right - client.left), face, asked.lfFaceName, static_cast<long>(asked.lfHeight));
    return line;
}

BOOL CALLBACK PrintControl(HWND control, LPARAM) {
    const std::string text = TextOf(control);
    const std::string kind = ClassOf(control);
    std::printf("  control %d %s \"%s\"%s%s\n", GetDlgCtrlID(control), kind.c_str(), text.c_str(),
                control == g_focus ? " focus" : "", kind == "Static" && !text.empty() ? ExtentOf(control, text).c_str() : "");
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
