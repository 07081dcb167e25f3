#include "dialog_framework/DialogTemplate.h"

namespace quorvel::dialog_framework {
namespace {

// Constant-initialised, so that a registration made while the program's statics are being
// initialised finds it ready.
const ResourceTable* g_resources = nullptr;

}  // namespace

const ResourceTable* RegisterResources(const ResourceTable* table) {
    const ResourceTable* previous = g_resources;
    g_resources = table;
    return previous;
}

const DialogTemplate* FindDialogTemplate(unsigned id) {
    if (!g_resources) return nullptr;
    for (const DialogTemplate* dialog : g_resources->dialogs) {
        if (dialog && dialog->id == id) return dialog;
    }
    return nullptr;
}

std::span<const unsigned char> FindIconResource(unsigned id) {
    if (!g_resources) return {};
    for (const IconResource& icon : g_resources->icons) {
        if (icon.id == id) return icon.file;
    }
    return {};
}

}  // namespace quorvel::dialog_framework
