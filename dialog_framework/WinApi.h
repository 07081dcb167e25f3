// The few window-system calls the dialog framework and the application make: message box,
// cursor, help engine, system metrics. On Windows they are the system's own.
#pragma once

#include "dialog_framework/WinTypes.h"

#ifndef _WIN32

// Shows a modal message box with `text`, captioned `caption`, over `owner` (or over everything
// for MB_SYSTEMMODAL), and returns the id of the button that dismissed it (IDOK).
int MessageBoxA(HWND owner, LPCSTR text, LPCSTR caption, UINT type);

// The system's standard cursors.
inline const LPCSTR IDC_ARROW = reinterpret_cast<LPCSTR>(32512);
inline const LPCSTR IDC_WAIT = reinterpret_cast<LPCSTR>(32514);

// A standard cursor by name (the instance must be null); nullptr for an unknown one.
HCURSOR LoadCursorA(HINSTANCE instance, LPCSTR name);
// Makes `cursor` the cursor of every window of the program and sees to it that the window
// system shows it at once, even if the thread then blocks without taking messages. Returns the
// previous cursor.
HCURSOR SetCursor(HCURSOR cursor);

// Asks the help engine to show `data` (a help context for HELP_CONTEXT) from `helpFile`.
// FALSE when it cannot, e.g. because the file does not exist.
BOOL WinHelpA(HWND owner, LPCSTR helpFile, UINT command, ULONG_PTR data);

// The engine behind WinHelpA; tests may put their own in the platform's place.
class HelpEngine {
public:
    virtual ~HelpEngine() = default;
    virtual BOOL Show(HWND owner, LPCSTR helpFile, UINT command, ULONG_PTR data) = 0;
};
// Replaces the platform's help engine until called again; nullptr restores it.
void SetHelpEngine(HelpEngine* engine);

// SM_CXICON and the like, in the window system's logical pixels.
int GetSystemMetrics(int index);

#endif  // _WIN32
