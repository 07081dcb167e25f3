// A dialog template as data: what an extended dialog template (DLGTEMPLATEEX) says, in dialog
// units, and the lookup that finds the program's templates and icons by resource id.
#pragma once

#include "dialog_framework/WinTypes.h"

#include <cstddef>
#include <span>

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

// The program's resources, provided by res/: nullptr or an empty span when the id is unknown.
const DialogTemplate* FindDialogTemplate(unsigned id);
std::span<const unsigned char> FindIconResource(unsigned id);  // the .ico file's bytes
