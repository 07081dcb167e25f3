// quorvel_window_probe: prints the visible top-level windows of the desktop it runs on, one per
// line, with their controls, so that a script driving the dialog with synthetic keys can see
// what came up without reading pixels:
//
//   font Marlett "<face>"
//   window <class> "<caption>" at <x>,<y> <width>x<height> close <x>,<y>
//     control <id> <class> "<text>" [focus] at <x>,<y> <width>x<height>
//     control <id> Edit "<text>" [focus] first <index> at ...
//     control <id> Static "<text>" extent <text width> of <control width> in "<face>" ... at ...
//
// The first line names the face that the system gives for Marlett, the font of the caption
// buttons' glyphs. Positions are in screen pixels; "close" is the middle of the caption's close
// box. An edit box's "first" is the index of the first character it shows: 0 unless a text
// longer than the box is scrolled. A static text's extent is its text's width
// (GetTextExtentPoint32) in the font the control draws with, against the width of its client
// area: a text wider than that is cut.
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
    std::snprintf(line, sizeof line, " extent %ld of %ld in \"%s\" (asked for \"%s\", %ld)",
                  static_cast<long>(extent.cx), static_cast<long>(client.right - client.left), face, asked.lfFaceName,
                  static_cast<long>(asked.lfHeight));
    return line;
}

std::string PlaceOf(HWND window) {
    RECT r{};
    GetWindowRect(window, &r);
    char line[80];
    std::snprintf(line, sizeof line, " at %ld,%ld %ldx%ld", static_cast<long>(r.left), static_cast<long>(r.top),
                  static_cast<long>(r.right - r.left), static_cast<long>(r.bottom - r.top));
    return line;
}

// The middle of the close box of a window with a caption and a dialog frame.
std::string CloseBoxOf(HWND window) {
    RECT r{};
    GetWindowRect(window, &r);
    const int frame = GetSystemMetrics(SM_CXDLGFRAME);
    const int button = GetSystemMetrics(SM_CXSIZE);
    const int caption = GetSystemMetrics(SM_CYCAPTION);
    char line[40];
    std::snprintf(line, sizeof line, " close %ld,%ld", static_cast<long>(r.right - frame - button / 2 - 1),
                  static_cast<long>(r.top + GetSystemMetrics(SM_CYDLGFRAME) + caption / 2));
    return line;
}

std::string FirstShownOf(HWND edit) {
    DWORD_PTR first = 0;
    SendMessageTimeoutA(edit, EM_GETFIRSTVISIBLELINE, 0, 0, SMTO_ABORTIFHUNG, 2000, &first);
    return " first " + std::to_string(first);
}

BOOL CALLBACK PrintControl(HWND control, LPARAM) {
    const std::string text = TextOf(control);
    const std::string kind = ClassOf(control);
    std::printf("  control %d %s \"%s\"%s%s%s%s\n", GetDlgCtrlID(control), kind.c_str(), text.c_str(),
                control == g_focus ? " focus" : "", kind == "Edit" ? FirstShownOf(control).c_str() : "",
                kind == "Static" && !text.empty() ? ExtentOf(control, text).c_str() : "", PlaceOf(control).c_str());
    return TRUE;
}

BOOL CALLBACK PrintWindow(HWND window, LPARAM) {
    if (!IsWindowVisible(window)) return TRUE;
    // The focus of the thread that owns the window.
    GUITHREADINFO info;
    info.cbSize = sizeof info;
    g_focus = GetGUIThreadInfo(GetWindowThreadProcessId(window, nullptr), &info) ? info.hwndFocus : nullptr;
    std::printf("window %s \"%s\"%s%s\n", ClassOf(window).c_str(), TextOf(window).c_str(), PlaceOf(window).c_str(),
                CloseBoxOf(window).c_str());
    EnumChildWindows(window, PrintControl, 0);
    return TRUE;
}

}  // namespace

int main() {
    _setmode(_fileno(stdout), _O_BINARY);  // LF line ends, as a script reads them
    LOGFONTA marlett{};
    marlett.lfHeight = -13;
    marlett.lfCharSet = SYMBOL_CHARSET;
    lstrcpynA(marlett.lfFaceName, "Marlett", LF_FACESIZE);
    HFONT font = CreateFontIndirectA(&marlett);
    HDC screen = GetDC(nullptr);
    HGDIOBJ previous = SelectObject(screen, font);
    char face[LF_FACESIZE] = "";
    GetTextFaceA(screen, sizeof face, face);
    SelectObject(screen, previous);
    ReleaseDC(nullptr, screen);
    DeleteObject(font);
    std::printf("font Marlett \"%s\"\n", face);
    EnumWindows(PrintWindow, 0);
    std::fflush(stdout);
    return 0;
}
