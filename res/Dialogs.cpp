// The dialog templates and the icon of Quorvel, registered with the dialog framework as the
// program's resources; Quorvel.rc states the same for Windows' resource compiler.
#include "dialog_framework/DialogTemplate.h"
#include "res/Resource.h"

#include "QuorvelIcon.h"

namespace {

using quorvel::dialog_framework::ControlClass;
using quorvel::dialog_framework::DialogControlSpec;
using quorvel::dialog_framework::DialogTemplate;
using quorvel::dialog_framework::IconResource;
using quorvel::dialog_framework::ResourceTable;

const DialogControlSpec kMainDialogControls[] = {
    {ControlClass::Button, IDC_CONVERT, "Convert NOW", 114, 60, 90, 32, 0x50010000, 0, 0},
    {ControlClass::Edit, IDC_INPUT_PATH, "", 6, 12, 246, 12, 0x50810080, 0, 0},
    {ControlClass::Button, IDC_SELECT_FILE, "Select File...", 258, 12, 54, 12, 0x50010000, 0, 0},
    {ControlClass::Static, 0xFFFFFFFFu, "This is a small tool to convert EXR files (C4D export) to *.txt output.", 6,
     36, 219, 8, 0x50020000, 0, 0},
};

const DialogTemplate kMainDialog = {
    IDD_MAIN_DIALOG,     0, 0, 321, 98, "Quorvel", {"MS Shell Dlg", 8, 0, false, 1}, 0x10C800C8, 0x00040000, 0,
    kMainDialogControls,
};

const DialogTemplate* const kDialogs[] = {&kMainDialog};

const IconResource kIcons[] = {
    {IDR_MAINFRAME, {kQuorvelIcon, kQuorvelIconSize}},
};

const ResourceTable kResources = {kDialogs, kIcons};

// Registered while the program's statics are initialised, so the table is in place before
// main() and before any test: the framework finds the main dialog and the icon in it.
[[maybe_unused]] const ResourceTable* const kReplaced = quorvel::dialog_framework::RegisterResources(&kResources);

}  // namespace
