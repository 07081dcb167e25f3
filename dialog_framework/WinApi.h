// The window-system call the application makes itself besides the file-open dialog
// (dialog_framework/FileOpen.h): the system metrics. On Windows it is the system's own;
// elsewhere the framework answers it through the installed backend (dialog_framework/Backend.h).
#pragma once

#include "dialog_framework/WinTypes.h"

#ifndef _WIN32

// SM_CXICON and the like, in the window system's logical pixels; 0 for an unknown index.
int GetSystemMetrics(int index);

#endif  // _WIN32
