// The dialog templates of Quorvel, in dialog units; Quorvel.rc states the same for Windows'
// resource compiler.
#include "dialog_framework/DialogTemplate.h"
#include "res/Resource.h"

#include "QuorvelIcon.h"

namespace {

const DialogControlSpec kMainDialogControls[] = {
    {ControlClass::Button, IDC_CONVERT, "Convert NOW", 114, 60, 90, 32, 0x50010000, 0, 0},
    {ControlClass::Edit, IDC_INPUT_PATH, "", 6, 12, 246, 12, 0x50810080, 0, 0},
    {ControlClass::Button, IDC_SELECT_FILE, "Select File...", 258, 12, 54, 12, 0x50010000, 0, 0},
    {ControlClass::Static, 0xFFFFFFFFu, "This is a small tool to convert EXR files (C4D export) to *.txt output.", 6, 36,
     219, 8, 0x50020000, 0, 0},
};

const DialogTemplate kMainDialog = {
    IDD_MAIN_DIALOG,
    0, 0, 321, 98,
    "Quorvel",
    {"MS Shell Dlg", 8, 0, false, 1},
    0x10C800C8,
    0x00040000,
    0,
    kMainDialogControls,
};

}  // namespace

const DialogTemplate* FindDialogTemplate(unsigned id) {
    return id == IDD_MAIN_DIALOG ? &kMainDialog : nullptr;
}

std::span<const unsigned char> FindIconResource(unsigned id) {
    if (id == IDR_MAINFRAME) return {kQuorvelIcon, kQuorvelIconSize};
    return {};
}
