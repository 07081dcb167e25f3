// How a window-system backend hands what its windows report to the framework's objects.
// Not for application code.
#pragma once

#include "dialog_framework/Framework.h"

namespace quorvel::dialog_framework {

class FrameworkAccess {
public:
    // Delivers command `id` to `target`'s tables (a dialog passes what it does not handle on to
    // the application), inside the framework's edge for failures: an allocation failure ends
    // the handler with the framework's out-of-memory message, and the window goes on.
    static void Command(CCmdTarget& target, UINT id);
    // Runs the window's paint handler, or the default painting when its tables have none.
    static void Paint(CWnd& window);
    // The cursor the window's tables give for dragging it while minimised.
    static HCURSOR QueryDragIcon(CWnd& window);
    // Runs the dialog's OnInitDialog inside the same edge; its result, TRUE after a failure.
    static BOOL InitDialog(CDialog& dialog);
};

}  // namespace quorvel::dialog_framework
