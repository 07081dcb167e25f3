// A dialog template as data: what an extended dialog template (DLGTEMPLATEEX) says, in dialog
// units; and the program's resource table, which the program registers with the framework and
// in which the framework finds its templates and icons by resource id.
#pragma once

#include "dialog_framework/WinTypes.h"

#include <cstddef>
#include <span>

namespace quorvel::dialog_framework {

// The predefined window classes a template's controls use.
enum class ControlClass {
    Button,  // 0x0080
    Edit,    // 0x0081
    Static,  // 0x0082
};

struct DialogFontSpec {
    const char* typeface;
    int pointSize;
    int weight;  // 0: the font's own
    bool italic;
    int charset;
};

struct DialogControlSpec {
    ControlClass kind;
    unsigned id;  // 0xFFFFFFFF for a control nobody addresses
    const char* text;
    short x, y, cx, cy;  // dialog units
    DWORD style;
    DWORD exStyle;
    DWORD helpId;
};

struct DialogTemplate {
    unsigned id;
    short x, y, cx, cy;  // dialog units
    const char* caption;
    DialogFontSpec font;
    DWORD style;
    DWORD exStyle;
    DWORD helpId;
    std::span<const DialogControlSpec> controls;  // template order, which is the tab order
};

struct IconResource {
    unsigned id;
    std::span<const unsigned char> file;  // the .ico file's bytes
};

// The program's resources: its dialog templates and icons, each found by its id.
struct ResourceTable {
    std::span<const DialogTemplate* const> dialogs;
    std::span<const IconResource> icons;
};

// Makes `table` the program's resources from now on (res/Dialogs.cpp registers Quorvel's);
// `table` and what it points to must stay valid while registered. Returns the table it
// replaces, or nullptr.
const ResourceTable* RegisterResources(const ResourceTable* table);

// Lookups in the registered table: nullptr or an empty span when the id is unknown or no
// table is registered.
const DialogTemplate* FindDialogTemplate(unsigned id);
std::span<const unsigned char> FindIconResource(unsigned id);

}  // namespace quorvel::dialog_framework
